/*
 * Runs one network interface through nmcli: it reads the state, connection and addresses, and
 * activates, changes or deletes stored profiles. An operation builds a command with the owner's
 * nmcli(), passes it to the owner's execute() and turns the status and the printed text into a
 * result. State 20 stands both for what nmcli may report and for a query that failed, so callers
 * treat the two alike. The wired kind at the end must find its profile in init() before
 * setIPv4Config() can change and activate it, since both work on mConnection.
 */
#include "network/device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

#include "network/mac.h"
#include "network/nmcli_text.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace Network {

namespace {

// A decimal integer at the start of the text: an optional "-", then digits;
// false without a digit or beyond 32 bits.
bool leadingInteger(const std::string& text, int& value)
{
    // Text after the digits is ignored, so "100 (connected)" gives 100, while "-" alone or an
    // empty text gives false and leaves value untouched.
    size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative)
        ++at;
    long long number = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        number = number * 10 + (text[at++] - '0');
        // The eleventh digit ends the reading, which keeps number far from overflowing. Ten digits
        // such as 9999999999 pass here and are turned away by the 32-bit check below.
        if (++digits > 10)
            return false;
    }
    if (digits == 0)
        return false;
    if (negative)
        number = -number;
    if (number < INT32_MIN || number > INT32_MAX)
        return false;
    value = static_cast<int>(number);
    return true;
}

// For the log only: arguments are joined by blanks without quotes, so the text can't be split back
// into the same arguments.
std::string commandText(const ProgramRun& run)
{
    std::string text;
    // An argument may be an SSID or a connection name the co-processor gave.
    for (const std::string& argument : run.argv)
        text += (text.empty() ? "" : " ") + printableText(argument);
    return text;
}

} // namespace

// The order of the names must follow the Method values. NO_METHOD (4) and other values outside 0
// to 3 give nullptr, which a caller must test before using the result as text.
const char* Target::Device::methodName(int method)
{
    static const char* const kNames[] = {"auto", "manual", "shared", "link-local"};
    return method >= 0 && method <= 3 ? kNames[method] : nullptr;
}

bool Target::Device::refused(const std::string& what, const std::string& text)
{
    // An empty text is not refused here; init() checks for that itself.
    if (text.empty() || text[0] != '-')
        return false;
    LOG_ERROR << what << " '" << PeerText(text) << "' begins with '-', which nmcli would read as an option: refused";
    return true;
}

// The first phrase found decides, and text with none of them, even an empty one, becomes
// FAILED_OTHERS. The match depends on nmcli's English wording.
int Target::Device::classify(const std::string& output)
{
    if (output.find("Timeout expired") != std::string::npos)
        return FAILED_TIMEOUT;
    if (output.find("Secrets were required, but not provided") != std::string::npos)
        return FAILED_INVALID_PARAMETER;
    if (output.find("No network with SSID") != std::string::npos)
        return FAILED_SSID_NOT_FOUND;
    return FAILED_OTHERS;
}

int Target::Device::getState()
{
    std::string output;
    if (mOwner->execute(mOwner->nmcli({"-t", "-f", "GENERAL.STATE", "d", "show", mName}), output) != STATUS_OK)
        return 20;
    // The terse answer looks like "GENERAL.STATE:100 (connected)". The number starts after the
    // first colon, and a blank must follow somewhere, or the answer counts as unreadable and gives
    // 20.
    const size_t colon = output.find(':');
    if (colon == std::string::npos || output.find(' ', colon) == std::string::npos)
        return 20;
    int state = 20;
    return leadingInteger(output.substr(colon + 1), state) ? state : 20;
}

// Reads only the first line of the answer. A failed command, no output or a line without key and
// value all give an empty name, which readIPv4Settings() takes as no active connection.
std::string Target::Device::getConnectionName()
{
    std::string output;
    if (mOwner->execute(mOwner->nmcli({"-t", "-f", "GENERAL.CONNECTION", "d", "show", mName}), output) != STATUS_OK)
        return {};
    const std::vector<std::string> lines = Nmcli::lines(output);
    std::string key, value;
    if (lines.empty() || !Nmcli::keyValue(lines[0], key, value))
        return {};
    return value;
}

// Returns a Target result, not a StatusT. The command is logged before the password arguments are
// added, and nmcli waits at most 20 seconds for the activation.
int Target::Device::connectionUp(const std::string& name, const std::string* password)
{
    if (refused("Profile name", name))
        return FAILED_INVALID_PARAMETER;
    ProgramRun run = mOwner->nmcli({"-w", "20", "c", "up", name}, true);
    LOG_INFO << commandText(run);
    // Declared outside the block below so that the descriptor stays open until execute() has
    // returned.
    Fd secrets;
    if (password) {
        // The secret travels in a memory file that nmcli reads as
        // descriptor 3, never on a command line another process could see.
        secrets = Fd(memfd_create("nmcli-secrets", MFD_CLOEXEC));
        const std::string text = "802-11-wireless-security.psk:" + *password + "\n";
        // Writing at offset 0 leaves the descriptor's own position at the start, where a reader
        // begins. A short write counts as a failure, so nmcli never gets half a secret.
        if (!secrets.valid()
            || pwrite(secrets.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            LOG_ERROR << "Failed to prepare the secrets of " << PeerText(name) << ": " << strerror(errno);
            return FAILED_OTHERS;
        }
        run.argv.push_back("passwd-file");
        run.argv.push_back("/dev/fd/3");
        run.passFd = secrets.get();
    }
    std::string output;
    if (mOwner->execute(run, output) == STATUS_OK) {
        LOG_INFO << "Connection " << PeerText(name) << " successfully up.";
        return SUCCESS;
    }
    LOG_ERROR << "Connection up shell cmd err: " << PeerText(output);
    return classify(output);
}

// Passes on the status of the command as it is; unlike connectionUp(), it does not classify the
// output.
StatusT Target::Device::deleteConnection(const std::string& name)
{
    if (refused("Profile name", name))
        return STATUS_INVALID_PARAMETER;
    const ProgramRun run = mOwner->nmcli({"c", "delete", name}, true);
    LOG_INFO << commandText(run);
    std::string output;
    const StatusT status = mOwner->execute(run, output);
    if (status != STATUS_OK) {
        LOG_ERROR << "Connection delete shell cmd err: " << PeerText(output);
        return status;
    }
    LOG_INFO << "Connection " << PeerText(name) << " successfully deleted.";
    return STATUS_OK;
}

// Sets mMac only after a valid address was read, so a failed call keeps the earlier value. Zero
// means that no MAC is known, which the handler uses to decide whether to try again.
StatusT Target::Device::readMac()
{
    namespace fs = std::filesystem;
    const fs::path path = fs::path(mOwner->settings().sysClassNet) / mName / "address";
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // A missing file is left to the next check, which logs it and answers STATUS_NOT_FOUND. Other
    // errors return their error number as the status when their category is one of the two system
    // ones.
    if (error && error != std::errc::no_such_file_or_directory) {
        return error.category() == std::system_category() || error.category() == std::generic_category()
            ? static_cast<StatusT>(error.value())
            : STATUS_FAILED;
    }
    if (!fs::exists(status) || status.type() == fs::file_type::unknown) {
        LOG_ERROR << path << " does not exist.";
        return STATUS_NOT_FOUND;
    }
    std::ifstream in(path);
    if (!in) {
        LOG_ERROR << "cannot open file " << path << " to read.";
        return STATUS_FAILED;
    }
    std::string line;
    std::getline(in, line);
    const uint64_t mac = Mac::parse(line.data(), line.size());
    if (mac == 0) {
        LOG_ERROR << "Invalid MAC address";
        return STATUS_FAILED;
    }
    mMac = mac;
    LOG_INFO << mName << ": " << Mac::toString(mac) << ", " << std::hex << mac << std::dec;
    return STATUS_OK;
}

// An empty connection in the result means none was found, and NO_METHOD means the profile's method
// could not be read. State is 0 here, so callers must take it from getState() instead.
Target::Device::IPv4Settings Target::Device::readIPv4Settings()
{
    IPv4Settings settings;
    settings.state = 0; // only the connection fields are meant here
    settings.connection = getConnectionName();
    if (settings.connection.empty())
        return settings;
    std::string output;
    if (mOwner->execute(mOwner->nmcli({"--terse", "-f", "ipv4,IP4", "c", "show", settings.connection}), output)
            != STATUS_OK
        || output.empty())
        return settings;
    const std::vector<std::string> lines = Nmcli::lines(output);
    std::string key, value;
    // Relies on nmcli printing ipv4.method as the first line of the requested fields; any other
    // first line ends the reading with only the connection name set.
    if (!Nmcli::keyValue(lines[0], key, value) || key != "ipv4.method")
        return settings;
    settings.method = NO_METHOD;
    // The names are tried in the order of Method and the first one contained in the value wins:
    // "manual" fails for AUTO and gives MANUAL (1).
    for (int method = AUTO; method <= LINK_LOCAL; ++method) {
        if (value.find(methodName(method)) != std::string::npos) {
            settings.method = method;
            break;
        }
    }
    if (settings.method == NO_METHOD)
        return settings;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (!Nmcli::keyValue(lines[i], key, value))
            continue;
        if (key == "IP4.ADDRESS[1]") {
            const size_t slash = value.find('/');
            if (slash == std::string::npos)
                break;
            settings.address = IPv4::Address(value.substr(0, slash));
            int length = 0;
            if (leadingInteger(value.substr(slash + 1), length))
                settings.netmask = (length >= 1 && length <= 32) ? IPv4::Prefix(static_cast<uint8_t>(length))
                                                                 : IPv4::Prefix(0);
        } else if (key == "IP4.GATEWAY") {
            // The gateway ends the loop, so the address is picked up only if its line comes first.
            // An empty value stands for no gateway and is stored as 0.0.0.0.
            settings.gateway = IPv4::Address(value.empty() ? "0.0.0.0" : value);
            break;
        }
    }
    return settings;
}

// Leaves the choice of profile to nmcli by naming only the interface. The lookup first makes sure
// that a profile of this kind is listed, and the outcome of the activation is not reported.
void Target::Device::upByInterface()
{
    if (mType != ETHERNET && mType != WIFI)
        return;
    std::string output;
    if (mOwner->nmcliGrep({"-t", "c", "show"}, mType == WIFI ? "wireless" : "ethernet", false, output) != STATUS_OK)
        return;
    mOwner->execute(mOwner->nmcli({"-w", "20", "c", "up", "ifname", mName}));
}

int Target::Device::connect()
{
    if (mType == NONE)
        return FAILED_INVALID_PARAMETER;
    if (getState() == 20)
        return FAILED_DEVICE_NOT_FOUND;
    std::string output;
    if (mOwner->execute(mOwner->nmcli({"-w", "20", "d", "connect", mName}, true), output) == STATUS_OK)
        return SUCCESS;
    LOG_ERROR << "Device connect shell cmd err: " << PeerText(output);
    return classify(output);
}

StatusT Target::Device::disconnect()
{
    // States 20 and 30 count as already down, so a repeated call succeeds without running nmcli.
    const int state = getState();
    if (state == 20 || state == 30)
        return STATUS_OK;
    const ProgramRun run = mOwner->nmcli({"d", "disconnect", mName}, true);
    std::string output;
    const StatusT status = mOwner->execute(run, output);
    if (status != STATUS_OK)
        LOG_ERROR << commandText(run) << " --> " << PeerText(output);
    return status;
}

// The addresses are asked for only in state 100; in other states the connection fields keep their
// defaults, with method NO_METHOD.
Target::Device::IPv4Settings Target::Device::getIPv4Settings()
{
    IPv4Settings settings;
    settings.state = getState();
    if (settings.state == 100)
        fillConnection(settings);
    return settings;
}

// Copies field by field because readIPv4Settings() returns state 0: assigning the whole struct
// would wipe the caller's state and its Wi-Fi fields.
void Target::Device::fillConnection(IPv4Settings& settings)
{
    const IPv4Settings read = readIPv4Settings();
    settings.connection = read.connection;
    settings.address = read.address;
    settings.netmask = read.netmask;
    settings.gateway = read.gateway;
    settings.method = read.method;
}

int Target::Device::connectAccessPoint(int&, const std::string&, const std::string&, int&)
{
    return NOT_SUPPORTED;
}

// Answers with a StatusT value, since the handler casts a non-zero scan result back to StatusT.
int Target::Device::scan(unsigned, std::vector<AccessPoint>&)
{
    return STATUS_NOT_IMPLEMENTED;
}

int Target::Device::setIPv4Config(const int&, const IPv4::Address&, const IPv4::Address&, const IPv4::Address&)
{
    return NOT_SUPPORTED;
}

// Writes prefix only on success, which is possible for lengths 1 to 30: with 31 or 32 every host
// part is either all zeros or all ones and is refused below.
bool Target::Device::checkManual(const IPv4::Address& address, const IPv4::Address& netmask,
                                 const IPv4::Address& gateway, unsigned& prefix)
{
    if (address.value() == 0) {
        LOG_ERROR << "Invalid IP " << address;
        return false;
    }
    if (gateway.value() == 0) {
        LOG_ERROR << "Invalid gateway " << gateway;
        return false;
    }
    const uint32_t mask = netmask.host();
    const uint32_t lowest = mask & (~mask + 1);
    if (mask == 0 || (mask | (lowest - 1)) != 0xFFFFFFFFu) {
        LOG_ERROR << "Invalid subnet " << netmask;
        return false;
    }
    if (((address.host() ^ gateway.host()) & mask) != 0) {
        LOG_ERROR << "Host IP and GW do not belong to the same subnetwork.";
        return false;
    }
    const uint32_t host = address.host() & ~mask;
    if (host == 0 || host == ~mask) {
        LOG_ERROR << "Host IP should not be either Network or Broadcast address.";
        return false;
    }
    prefix = 32 - static_cast<unsigned>(__builtin_ctz(lowest));
    return true;
}

// Tries the MAC twice in a row and a third time after the macRetry pause. Construction goes on
// without a MAC, and init() runs either way.
Target::Ethernet::Ethernet(Target* owner, std::string name)
    : Device(owner, std::move(name), ETHERNET)
{
    if (readMac() != STATUS_OK) {
        if (readMac() != STATUS_NOT_IMPLEMENTED) {
            LOG_INFO << "Failed to update MAC, will try once more in 1s";
            mOwner->pause(mOwner->settings().macRetry);
            readMac();
        }
    }
    init();
}

// Looks through the wired profiles for those bound to this interface and remembers the name in
// mConnection; if several match, the last one stays. STATUS_OK only means that wired profiles were
// listed, so mConnection may still be empty.
StatusT Target::Ethernet::init()
{
    std::string output;
    mOwner->nmcliGrep({"--terse", "c", "show"}, "802-3-ethernet", false, output);
    LOG_INFO << "(Ethernet::init) \n" << PeerText(output);
    if (output.empty())
        return STATUS_NOT_FOUND;
    for (const std::string& line : Nmcli::lines(output)) {
        const std::string profile = Nmcli::fields(line)[0];
        if (profile.empty() || refused("Profile name", profile))
            continue;
        std::string binding;
        if (mOwner->nmcliGrep({"--terse", "c", "show", profile}, "interface-name", false, binding) != STATUS_OK)
            continue;
        const std::vector<std::string> bindingLines = Nmcli::lines(binding);
        // A profile must name its interface to be considered. The one called after the interface
        // plus ".ll", such as "eth0.ll", is passed over even when it is bound to it.
        std::string key, bound;
        if (bindingLines.empty() || !Nmcli::keyValue(bindingLines[0], key, bound) || bound.empty()
            || profile == mName + ".ll")
            continue;
        if (bound != mName)
            continue;
        mConnection = profile;
        // The result of this change is not checked: the profile stays chosen even if nmcli turns
        // the settings down.
        const ProgramRun run = mOwner->nmcli(
            {"c", "mod", profile, "+connection.autoconnect", "yes", "+connection.autoconnect-priority", "1",
             "+connection.autoconnect-retries", "0", "+ipv4.dhcp-timeout", "0", "+ipv6.method", "disabled"});
        LOG_INFO << commandText(run);
        mOwner->execute(run);
    }
    return STATUS_OK;
}

// Changes the stored profile first and then activates it, which puts the new settings to use. If
// the change fails, the activation is not attempted.
int Target::Ethernet::setIPv4Config(const int& method, const IPv4::Address& address, const IPv4::Address& netmask,
                                    const IPv4::Address& gateway)
{
    if (getState() == 20)
        return FAILED_DEVICE_NOT_FOUND;
    const char* name = methodName(method);
    if (!name)
        return FAILED_INVALID_PARAMETER;
    std::vector<std::string> arguments{"c", "mod", mConnection, "ipv4.method", name};
    if (method == MANUAL) {
        unsigned prefix = 0;
        if (!checkManual(address, netmask, gateway, prefix))
            return FAILED_INVALID_PARAMETER;
        std::ostringstream text;
        text << address << "/" << prefix;
        std::ostringstream gatewayText;
        gatewayText << gateway;
        arguments.insert(
            arguments.end(),
            {"ipv4.address", text.str(), "ipv4.gateway", gatewayText.str(), "+ipv4.dns", gatewayText.str()});
    } else if (method == AUTO) {
        // Empty values clear an address and gateway left by an earlier manual setup, which would
        // otherwise stay in the profile.
        arguments.insert(arguments.end(), {"ipv4.address", "", "ipv4.gateway", ""});
    }
    const ProgramRun run = mOwner->nmcli(arguments, true);
    LOG_INFO << commandText(run);
    std::string output;
    if (mOwner->execute(run, output) != STATUS_OK) {
        LOG_ERROR << PeerText(output);
        return FAILED_IN_PROFILE_CREATION;
    }
    return connectionUp(mConnection);
}

} // namespace Network
