/*
 * Drives getopt_long from a table of option rows and renders the same table as usage text. The
 * constructor derives getopt's short string and long array from the rows; parse then looks up the
 * row of each returned id and sets a flag, resolves a choice word or calls the program's
 * handleOption, and finishes with handleArguments. Parsing goes through getopt's globals optarg
 * and optind, so parse starts from wherever optind stands. The free functions at the end serve the
 * handlers of derived programs.
 */
#include "util/env/getopt_helper.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>
#include <unistd.h>

#include "util/log.h"

namespace {

// An id that is a printable character doubles as the short option; one such as 1000 has only a
// long form. The range is checked first because isprint is defined only for unsigned char values
// and EOF.
bool isShortId(int id)
{
    return id > 0 && id < 256 && std::isprint(id);
}

bool hasLongName(const GetOptHelper::Option& row)
{
    return row.longName && row.longName[0] != '\0';
}

bool isOption(const GetOptHelper::Option& row)
{
    return row.kind == GetOptHelper::kHandled || row.kind == GetOptHelper::kChoice || row.kind == GetOptHelper::kFlag;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Writes text word-wrapped into the description column, starting at the
// current column n.
void wrapText(std::ostream& out, const std::string& text, unsigned n, unsigned column, unsigned width)
{
    // The description needs at least two blanks after the head: with column 26 a head of 24
    // characters shares its line, while one of 25 sends the text to the next.
    if (n + 1 >= column) {
        out << '\n';
        n = 0;
    }
    if (text.empty()) {
        out << '\n';
        return;
    }
    size_t pos = 0;
    for (;;) {
        int room;
        if (n < column) {
            out << std::string(column - n, ' ');
            room = static_cast<int>(width) - static_cast<int>(column + 1);
        } else {
            // Only a column of 0 gets here, since the check at the top leaves n below any other
            // column.
            room = static_cast<int>(width) - static_cast<int>(n + 1);
        }
        const size_t rest = text.size() - pos;
        // Column 26 and width 80 give a room of 53, so up to 52 remaining characters go out whole.
        // Without any room, wrapping could make no progress, and the rest is written as one line.
        if (room <= 0 || rest < static_cast<size_t>(room)) {
            out << text.substr(pos) << '\n';
            return;
        }
        size_t blank = std::string::npos;
        // Searches backwards for the last blank that leaves at most room characters before it. At
        // least room characters remain, so the index reaches the string's end at most, where it
        // reads a null character. Stopping at 1 keeps each line from being empty.
        for (size_t i = static_cast<size_t>(room); i >= 1; --i) {
            if (isBlank(text[pos + i])) {
                blank = i;
                break;
            }
        }
        if (blank != std::string::npos) {
            out << text.substr(pos, blank);
            pos += blank;
        } else if (room > 0) {
            // A word longer than the room is cut, so the loop still advances.
            out << text.substr(pos, room);
            pos += room;
        }
        // Blanks at the break are dropped so that the next line starts with a word; if only blanks
        // were left, the text ends here.
        while (pos < text.size() && isBlank(text[pos]))
            ++pos;
        out << '\n';
        if (pos >= text.size())
            return;
        n = 0;
    }
}

} // namespace

GetOptHelper::Option GetOptHelper::choice(Option row, std::map<std::string, int> words)
{
    row.kind = kChoice;
    row.choices = std::move(words);
    return row;
}

GetOptHelper::GetOptHelper(const Option* table, size_t count)
    : mRows(table, table + count)
{
    for (const Option& row : mRows) {
        if (!isOption(row))
            continue;
        // The null flag pointer makes getopt_long return the row's id instead of storing it.
        if (hasLongName(row))
            mLongOptions.push_back(
                {row.longName, row.takesArgument ? required_argument : no_argument, nullptr, row.id});
        if (isShortId(row.id)) {
            mShortOptions += static_cast<char>(row.id);
            if (row.takesArgument)
                mShortOptions += ':';
        }
    }
    // getopt_long finds the end of the array by this zero entry.
    mLongOptions.push_back({nullptr, 0, nullptr, 0});
}

// The first row with the id wins. The pointer leads into mRows and lives as long as the helper.
const GetOptHelper::Option* GetOptHelper::rowFor(int id) const
{
    for (const Option& row : mRows)
        if (row.id == id)
            return &row;
    return nullptr;
}

// A program with choice rows overrides this; otherwise even a listed word is refused and ends the
// parse.
StatusT GetOptHelper::handleChoice(int, const char*, int)
{
    return STATUS_NOT_IMPLEMENTED;
}

StatusT GetOptHelper::invalidChoice(int id, const char* argument)
{
    const Option* row = rowFor(id);
    if (row && hasLongName(*row))
        LOG_ERROR << "Invalid value for --" << row->longName << ": '" << argument << "'";
    else
        LOG_ERROR << "Invalid value for -" << static_cast<char>(id) << ": '" << argument << "'";
    return STATUS_INVALID_PARAMETER;
}

StatusT GetOptHelper::parse(int argc, char** argv)
{
    int r;
    do {
        r = getopt_long(argc, argv, mShortOptions.c_str(), mLongOptions.data(), nullptr);
        const Option* row = rowFor(r);
        StatusT status = STATUS_OK;
        // Without a row of their own, the -1 at the end of the options and the '?' for a bad
        // option also go to handleOption. It must return STATUS_OK for -1, or handleArguments is
        // not reached.
        if (!row || row->kind == kHandled) {
            status = handleOption(r, optarg);
        } else if (row->kind == kFlag) {
            if (row->flag)
                *row->flag = true;
        } else if (row->kind == kChoice) {
            const char* argument = optarg ? optarg : "";
            auto found = row->choices.find(argument);
            status = found != row->choices.end() ? handleChoice(row->id, argument, found->second)
                                                 : invalidChoice(row->id, argument);
        }
        if (status != STATUS_OK)
            return status;
    } while (r >= 0);
    // GNU getopt_long by default moves the other words behind the options, so those from optind on
    // are the positional ones.
    return handleArguments(argv + optind, argc - optind);
}

// longName must not be null, as strcmp reads it.
const GetOptHelper::Option* GetOptHelper::optFor(const char* longName) const
{
    for (const Option& row : mRows)
        if (row.longName && strcmp(row.longName, longName) == 0)
            return &row;
    LOG_ERROR << "Unable to find optFor '" << longName << "'";
    return nullptr;
}

std::string GetOptHelper::usage(unsigned column, unsigned width) const
{
    std::ostringstream out;
    for (const Option& row : mRows) {
        // Copied as it stands, so the row's text brings its own line ends.
        if (row.kind == kHelpLine) {
            out << (row.help ? row.help : "");
            continue;
        }
        if (!isOption(row))
            continue;
        std::string head;
        // A width row with id 'W' and an argument gives "  -W, --width=arg", 17 characters, which
        // wrapText follows with 9 blanks to reach column 26.
        if (hasLongName(row)) {
            head = isShortId(row.id) ? std::string("  -") + static_cast<char>(row.id) + ", --" + row.longName
                                     : std::string("  --") + row.longName;
            if (row.takesArgument)
                head += "=arg";
        } else if (isShortId(row.id)) {
            head = std::string("  -") + static_cast<char>(row.id);
            if (row.takesArgument)
                head += " arg";
        }
        out << head;
        wrapText(out, row.help ? row.help : "", static_cast<unsigned>(head.size()), column, width);
        if (row.defaultText && row.defaultText[0] != '\0')
            out << std::string(column, ' ') << "default: " << row.defaultText << '\n';
    }
    return out.str();
}

bool parseOptionU32(const char* text, uint32_t& value)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // Cleared first because strtoul leaves errno alone on success, and an old error would look
    // like an overflow.
    errno = 0;
    const unsigned long number = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || number > UINT32_MAX)
        return false;
    // Written only on success, so the caller's value survives a refusal.
    value = static_cast<uint32_t>(number);
    return true;
}

StatusT unexpectedOption(int id)
{
    printf("Unexpected option %d %c\n", id, id);
    return STATUS_INVALID_PARAMETER;
}

StatusT invalidOption(int id)
{
    printf("Invalid option %d\n", id);
    return STATUS_INVALID_PARAMETER;
}

StatusT writePidFile(const char* path)
{
    FILE* file = path ? fopen(path, "w") : nullptr;
    if (!file) {
        printf("Unable to write to pid file %s", path ? path : "");
        return STATUS_INVALID_PARAMETER;
    }
    // The cast matches %lu whatever the width of pid_t.
    fprintf(file, "%lu\n", static_cast<unsigned long>(getpid()));
    fclose(file);
    return STATUS_OK;
}

void exitWithHelp(const std::string& text)
{
    fputs(text.c_str(), stdout);
    fflush(stdout);
    exit(0);
}
