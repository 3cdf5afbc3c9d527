/*
 * Checks two pieces of text meant for a systemd unit: the word that stands for one path in a path
 * list, and the unit file as a whole. The unit tests fill a ServiceUnitSettings, render it with
 * ServiceUnitText, cut the text into lines and look for complete lines among them. The order of
 * the lines is therefore left open, except that [Unit] has to come first.
 */
#include "shell/Service.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace marlox {
namespace {

// The leading "-" lets systemd ignore a path that does not exist. A space, quote, apostrophe or
// backslash puts the whole word in double quotes, with inner double quotes and backslashes
// escaped; a percent sign is doubled because systemd expands specifiers. A relative or empty path,
// or one with a newline or tab, gives an empty word.
TEST(UnitPathWordTest, PathsBecomeOneWordOfAPathList) {
    struct Row {
        const char* path;
        const char* word;
    } rows[] = {
        {"/srv/share", "-/srv/share"},
        {"/home/ann/My Music", "\"-/home/ann/My Music\""},
        {"/srv/a\"b", "\"-/srv/a\\\"b\""},
        {"/srv/back\\slash", "\"-/srv/back\\\\slash\""},
        {"/srv/it's", "\"-/srv/it's\""},
        {"/srv/100%", "-/srv/100%%"},
        {"/", "-/"},
        {"relative/path", ""},
        {"", ""},
        {"/srv/new\nline", ""},
        {"/srv/tab\there", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(UnitPathWord(row.path), row.word) << row.path;
}

// Empty lines are kept as empty strings, and a last line without a newline still counts.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Compares whole lines, so a longer line that merely starts with the expected text is no match.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& each : lines) {
        if (each == line)
            return true;
    }
    return false;
}

TEST(ServiceUnitTextTest, TheUnitRunsTheServerUnprivilegedInASandbox) {
    ServiceUnitSettings settings;
    settings.displayName = "Marlox Server 0.4";
    settings.commandLine = "/opt/marlox/marlox-server -s";
    settings.user = "marlox-server";
    settings.group = "marlox-server";
    // One path with a space and one without: each gets a ReadWritePaths line of its own, quoted
    // only where needed.
    settings.writablePaths = {"/home/ann/Shared Photos", "/data"};
    const std::vector<std::string> lines = Lines(ServiceUnitText(settings));
    const char* expected[] = {
        "[Unit]",
        "Description=Marlox Server 0.4",
        "[Service]",
        "Type=notify",
        "ExecStart=/opt/marlox/marlox-server -s",
        "User=marlox-server",
        "Group=marlox-server",
        "StateDirectory=marlox-server",
        "WorkingDirectory=/var/lib/marlox-server",
        "SyslogIdentifier=DravoFTP",
        "NoNewPrivileges=yes",
        "ProtectSystem=strict",
        "ProtectHome=read-only",
        "PrivateTmp=yes",
        "ReadWritePaths=-/srv -/mnt -/media",
        "ReadWritePaths=\"-/home/ann/Shared Photos\"",
        "ReadWritePaths=-/data",
        "[Install]",
        "WantedBy=multi-user.target",
    };
    for (const char* line : expected)
        EXPECT_TRUE(Has(lines, line)) << line;
    // Never root, and no line that would give the service more than it needs.
    for (const std::string& line : lines) {
        EXPECT_NE(line, "User=root");
        // Searching backwards from position 0 can match only at the start, so this refuses the
        // setting whatever its value.
        EXPECT_NE(line.rfind("DynamicUser", 0), 0u) << line;
        EXPECT_NE(line, "ProtectHome=no");
    }
    // The unit file starts with its [Unit] section.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Unit]");
}

TEST(ServiceUnitTextTest, WithoutWritablePathsOnlyTheDefaultFoldersAreWritable) {
    ServiceUnitSettings settings;
    settings.displayName = "Marlox Server 0.4";
    settings.commandLine = "/usr/bin/marlox-server -s";
    settings.user = "nobody";
    settings.group = "nogroup";
    const std::vector<std::string> lines = Lines(ServiceUnitText(settings));
    int writable = 0;
    for (const std::string& line : lines)
        writable += line.rfind("ReadWritePaths=", 0) == 0 ? 1 : 0;
    EXPECT_EQ(writable, 1);
    EXPECT_TRUE(Has(lines, "User=nobody"));
    EXPECT_TRUE(Has(lines, "Group=nogroup"));
}

}  // namespace
}  // namespace marlox
