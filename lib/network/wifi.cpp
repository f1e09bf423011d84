/*
 * Carries out the WiFi side of a device by running nmcli through the owning target and parsing its
 * text. Reading goes from the active connection's name to its profile, then to the access point
 * list for signal and bars. Joining compares the wanted network with the current one, then either
 * starts a hotspot or replaces the stored WiFi profiles with a single new one and activates it.
 * Profile and scan results are not cached here, so each query asks nmcli again.
 */
#include "network/wifi.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "network/nmcli_text.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace Network {

namespace {

const char* rescanWord(int rescan)
{
    switch (rescan) {
    case Target::RESCAN_AUTO:
        return "auto";
    case Target::RESCAN_NO:
        return "no";
    case Target::RESCAN_YES:
        return "yes";
    // nmcli's --rescan takes only the three words above, so any other value makes the list command
    // fail.
    default:
        return "unknown";
    }
}

// The leading decimal digits as an unsigned 32-bit number.
bool leadingUnsigned(const std::string& text, unsigned& value)
{
    // At least one digit is required: "70%" gives 70, while "" and "-1" fail and leave value
    // unchanged.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    unsigned long long number = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + static_cast<unsigned>(text[i] - '0');
        // Tested after each digit, so the 64-bit number cannot overflow however long the text is.
        // 4294967295 passes, 4294967296 does not.
        if (number > 0xFFFFFFFFull)
            return false;
    }
    value = static_cast<unsigned>(number);
    return true;
}

} // namespace

int Target::WiFi::modeFromName(const std::string& text)
{
    static const std::map<std::string, int> kModes{{"infrastructure", STATION}, {"ap", ACCESS_POINT}};
    auto found = kModes.find(text);
    // Any other mode name, the empty one included, becomes MODE_NONE.
    return found == kModes.end() ? MODE_NONE : found->second;
}

int Target::WiFi::bandFromFrequency(const std::string& text)
{
    std::istringstream in(text);
    unsigned number = 0;
    std::string word, rest;
    // Exactly a number and "MHz" are accepted; a third word fails the parse. The first character
    // is checked as well because stream extraction into an unsigned would skip leading blanks and
    // accept a minus sign, wrapping the number.
    if (!(in >> number >> word) || word != "MHz" || (in >> rest) || text.empty() || text[0] < '0' || text[0] > '9') {
        LOG_ERROR << "Failed to parse " << text << " for frequency";
        return BAND_UNKNOWN;
    }
    // "2437 MHz" falls here, 5180 in the next range and 5955 in the last. Values between the
    // ranges, such as 5910, are logged and count as unknown.
    if (number >= 2400 && number <= 2500)
        return BAND_2_4;
    if (number >= 5100 && number <= 5900)
        return BAND_5;
    if (number >= 5925 && number <= 7125)
        return BAND_6;
    LOG_ERROR << "Unknown frequency band: " << text;
    return BAND_UNKNOWN;
}

StatusT Target::WiFi::readProfile(const std::string& name, int& mode, std::string& ssid, std::string& password)
{
    std::string output;
    // The order matters: a refused name stops the chain before it reaches the nmcli command line.
    // Every failure in this chain clears all three results, so callers may ignore the status.
    if (refused("Profile name", name)
        || mOwner->execute(mOwner->nmcli({"--terse", "-f", "802-11-wireless", "c", "show", name}), output) != STATUS_OK
        || output.empty()) {
        mode = MODE_NONE;
        ssid.clear();
        password.clear();
        return STATUS_FAILED;
    }
    std::string key, value;
    for (const std::string& line : Nmcli::lines(output)) {
        if (!Nmcli::keyValue(line, key, value))
            continue;
        if (key == "802-11-wireless.ssid") {
            ssid = value;
        } else if (key == "802-11-wireless.mode") {
            mode = modeFromName(value);
            // Stops at the mode, so the SSID line has to come before it in nmcli's output.
            break;
        }
    }
    std::string secret;
    // This command names no profile: it reports on the network in use, which is why callers pass
    // the active connection's name. When no password line is found, the status is a failure but
    // mode and ssid stay filled, and readAccessPoint relies on that.
    const StatusT status = mOwner->nmcliGrep({"--terse", "d", "wifi", "show-password"}, "Password", false, secret);
    if (status != STATUS_OK) {
        password.clear();
        return status;
    }
    const std::vector<std::string> lines = Nmcli::lines(secret);
    std::string passwordKey;
    password.clear();
    if (!lines.empty())
        Nmcli::keyValue(lines[0], passwordKey, password);
    // "Password: secret": the character after the colon is not part of it.
    if (!password.empty())
        password.erase(0, 1);
    return STATUS_OK;
}

Target::WiFi::ActiveAccessPoint Target::WiFi::readAccessPoint(const std::string& name)
{
    ActiveAccessPoint active;
    if (name.empty())
        return active;
    std::string password;
    // The status is not needed: after a failed profile read the mode is MODE_NONE and the lookup
    // below is skipped.
    readProfile(name, active.mode, active.ssid, password);
    if (active.mode == STATION && !active.ssid.empty()) {
        // RESCAN_NO reads the list nmcli already has, so asking for the status starts no scan. If
        // the SSID is not among the first 16 entries, signal and bars keep their initial values.
        for (const AccessPoint& point : listAccessPoints(RESCAN_NO, 16)) {
            if (point.ssid == active.ssid) {
                active.signal = point.signal;
                active.bars = point.bars;
                break;
            }
        }
    }
    return active;
}

std::vector<Target::AccessPoint> Target::WiFi::parseAccessPoints(unsigned count, const std::string& output)
{
    std::vector<AccessPoint> points;
    // Keyed by SSID and band: a network on both 2.4 and 5 GHz gives two entries, while further
    // access points of the same name and band are dropped in favour of the first.
    std::set<std::pair<std::string, int>> seen;
    for (const std::string& line : Nmcli::lines(output)) {
        // "--escape no": nothing is escaped; the SSID is the rest of the
        // line after the fourth colon, colons and all.
        size_t cuts[4];
        size_t at = 0;
        bool complete = true;
        // For "WPA2:2437 MHz:70:***:cafe:2" the cuts are 4, 13, 16 and 20, so the SSID starts at
        // 21 and is "cafe:2". A line with fewer than four colons is skipped.
        for (size_t& cut : cuts) {
            cut = line.find(':', at);
            if (cut == std::string::npos) {
                complete = false;
                break;
            }
            at = cut + 1;
        }
        if (!complete)
            continue;
        const std::string security = line.substr(0, cuts[0]);
        const std::string frequency = line.substr(cuts[0] + 1, cuts[1] - cuts[0] - 1);
        const std::string signal = line.substr(cuts[1] + 1, cuts[2] - cuts[1] - 1);
        const std::string bars = line.substr(cuts[2] + 1, cuts[3] - cuts[2] - 1);
        const std::string ssid = line.substr(cuts[3] + 1);
        // An entry without a name could not be joined by SSID, so it is left out.
        if (ssid.empty())
            continue;
        AccessPoint point;
        point.ssid = ssid;
        point.band = bandFromFrequency(frequency);
        if (!seen.insert({ssid, point.band}).second)
            continue;
        if (!leadingUnsigned(signal, point.signal))
            continue;
        // find_first_of looks for any single one of these bytes, not for the sequence, so one
        // underscore is enough to choose this form.
        const bool blocks = bars.find_first_of("\xE2\x96\x88_") != std::string::npos;
        if (blocks) {
            const size_t empty = static_cast<size_t>(std::count(bars.begin(), bars.end(), '_'));
            // Each underscore stands for a missing bar: two of them give 4 - 2 = 2. More than four
            // give 0, as the unsigned subtraction would wrap.
            point.bars = empty > 4 ? 0 : static_cast<unsigned>(4 - empty);
        } else {
            // Bars run from 0 to 4, whatever else the field holds.
            const size_t star = bars.rfind('*');
            // The position of the last star gives the count: "*** " has it at index 2, so 3 bars.
            point.bars = star == std::string::npos ? 0 : static_cast<unsigned>(std::min<size_t>(star + 1, 4));
        }
        // WPA is tested first, so a network that offers both WPA and WEP is listed as WPA. Text
        // with neither counts as open.
        point.security = security.find("WPA") != std::string::npos ? WPA
            : security.find("WEP") != std::string::npos            ? WEP
                                                                   : OPEN;
        points.push_back(point);
        if (points.size() >= count)
            break;
    }
    return points;
}

std::vector<Target::AccessPoint> Target::WiFi::listAccessPoints(int rescan, unsigned count)
{
    std::string output;
    if (mOwner->execute(mOwner->nmcli({"--terse", "--escape", "no", "-f", "SECURITY,FREQ,SIGNAL,BARS,SSID", "d", "wifi",
                                       "list", "--rescan", rescanWord(rescan)}),
                        output)
        != STATUS_OK)
        return {};
    return parseAccessPoints(count, output);
}

int Target::WiFi::scan(unsigned count, std::vector<AccessPoint>& list)
{
    if (getState() == 100) {
        const std::string active = getConnectionName();
        int mode = MODE_NONE;
        std::string ssid, password;
        if (!active.empty()) {
            readProfile(active, mode, ssid, password);
            // A device that is itself an access point refuses to scan, and list keeps its old
            // content.
            if (mode == ACCESS_POINT)
                return STATUS_INVALID_OPERATION;
        }
    }
    const std::vector<AccessPoint> points = listAccessPoints(RESCAN_AUTO, count);
    list.clear();
    // parseAccessPoints keeps one entry per band; here the SSID alone decides, so a network on two
    // bands appears once, with the values of its first entry. As count was applied before this,
    // the list can be shorter than count.
    std::set<std::string> listed;
    for (const AccessPoint& point : points)
        if (listed.insert(point.ssid).second)
            list.push_back(point);
    return STATUS_OK;
}

int Target::WiFi::connectAccessPoint(int& mode, const std::string& ssid, const std::string& password, int& security)
{
    // Only an open network may come without a password.
    if (ssid.empty() || (security != OPEN && password.empty()))
        return FAILED_PARAMETERS_NOT_GIVEN;
    return join(mode, ssid, password, security);
}

int Target::WiFi::join(int& mode, const std::string& ssid, const std::string& password, int& security)
{
    // The SSID is also the profile's name, which "c up" and "c delete" would
    // read as an option: refused before any profile is made.
    if (refused("SSID", ssid))
        return FAILED_INVALID_PARAMETER;
    int currentMode = MODE_NONE;
    std::string currentSsid, currentPassword;
    if (getState() == 100) {
        const std::string active = getConnectionName();
        if (!active.empty())
            readProfile(active, currentMode, currentSsid, currentPassword);
    }
    // Compared before anything is torn down, so asking again for the current network leaves the
    // connection alone. With no active connection currentMode is still MODE_NONE.
    if (mode == currentMode && ssid == currentSsid && password == currentPassword) {
        LOG_INFO << "Already established: " << PeerText(ssid);
        return SUCCESS;
    }
    // A hotspot is made by one nmcli command, which also creates its profile, so this branch
    // returns without the profile steps below.
    if (mode == ACCESS_POINT) {
        // nmcli takes a hotspot's password only on its command line; it is
        // never logged.
        std::string output;
        if (mOwner->execute(
                mOwner->nmcli({"-w", "20", "d", "wifi", "hotspot", "ifname", mName, "ssid", ssid, "password", password},
                              true),
                output)
            == STATUS_OK)
            return SUCCESS;
        LOG_ERROR << "WiFi Hotspot connect shell cmd err: " << PeerText(output);
        return FAILED_OTHERS;
    }
    if (mode != STATION) {
        LOG_ERROR << "WiFi mode never set.";
        return FAILED_PARAMETERS_NOT_GIVEN;
    }
    // The interface has to leave access-point mode before it can join as a station; the pause, 10
    // seconds by default, gives it time to do so.
    if (currentMode == ACCESS_POINT) {
        disconnect();
        mOwner->pause(mOwner->settings().leaveAccessPoint);
    }
    // nmcli allows several profiles of one name. Deleting the earlier one first leaves the profile
    // added below as the one that the name selects.
    deleteConnection(ssid);
    std::vector<std::string> arguments{"c",        "add", "type",   "wifi", "wifi.hidden", "yes",
                                       "con-name", ssid,  "ifname", mName,  "ssid",        ssid};
    std::string logged;
    for (const std::string& argument : arguments)
        logged += " " + argument;
    LOG_INFO << "WiFi station connection cmd (pw omitted): nmcli" << logged;
    // The pre-shared key is given when the profile is activated, through a
    // descriptor; WEP passes no key, as before.
    const bool withKey = !password.empty() && security == WPA;
    // An open network, or an empty password, adds no wifi-sec settings at all.
    if (!password.empty() && security == WPA)
        arguments.insert(arguments.end(), {"wifi-sec.key-mgmt", "wpa-psk"});
    else if (!password.empty() && security == WEP)
        arguments.insert(arguments.end(), {"wifi-sec.key-mgmt", "none", "wifi-sec.auth-alg", "open"});
    std::string output;
    if (mOwner->execute(mOwner->nmcli(arguments, true), output) != STATUS_OK) {
        LOG_ERROR << "WiFi station connection profile creation err: " << PeerText(output);
        return FAILED_IN_PROFILE_CREATION;
    }
    std::string profiles;
    // Once the new profile exists, the other WiFi profiles are deleted, while other connection
    // types are kept. If the listing fails, the clean-up is skipped and the join goes on.
    if (mOwner->execute(mOwner->nmcli({"-t", "-e", "no", "-f", "type,name", "c", "show"}), profiles) == STATUS_OK) {
        for (const std::string& line : Nmcli::lines(profiles)) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            // Cut at the first colon only, since names are unescaped here:
            // "802-11-wireless:cafe:2" gives the name "cafe:2".
            const std::string name = line.substr(colon + 1);
            if (line.substr(0, colon) == "802-11-wireless" && name != ssid)
                deleteConnection(name);
        }
    }
    return withKey ? connectionUp(ssid, &password) : connectionUp(ssid);
}

Target::Device::IPv4Settings Target::WiFi::getIPv4Settings()
{
    IPv4Settings settings;
    settings.state = getState();
    // Outside state 100 only the state is filled in. Target::getDevice needs no more than that,
    // and the remaining nmcli runs are saved.
    if (settings.state != 100)
        return settings;
    settings.connection = getConnectionName();
    if (settings.connection.empty())
        return settings;
    fillConnection(settings);
    const ActiveAccessPoint active = readAccessPoint(settings.connection);
    settings.wifiMode = active.mode;
    settings.ssid = active.ssid;
    settings.signal = active.signal;
    settings.bars = active.bars;
    return settings;
}

} // namespace Network
