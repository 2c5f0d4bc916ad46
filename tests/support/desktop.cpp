/*
 * Reads the desktop folder's settings and file templates for the other fixtures. desktop.conf is
 * parsed into one map on first use, which desktopSetting, desktopWords and desktopSize share;
 * desktopFile reads its file afresh on each call and fills in the placeholders.
 */
#include "tests/support/desktop.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/environment.h"

namespace qv::test {

namespace {

// The folder, as the build knows it (tests/CMakeLists.txt).
constexpr const char* kDesktopDir = QV_DESKTOP_DIR;

std::string readDesktopFile(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(kDesktopDir) / name;
    // Checked here because readFile returns an empty text for a file it cannot read, which would
    // pass as an empty configuration.
    if (!std::filesystem::is_regular_file(path))
        throw std::runtime_error(std::string("the desktop's ") + name + " cannot be read in " +
                                 kDesktopDir);
    return readFile(path);
}

std::map<std::string, std::string> parseSettings(const std::string& text) {
    std::map<std::string, std::string> settings;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        // A '#' marks a comment only in the first column, and a line without '=' is skipped.
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        // Split at the first '=': "a=b=c" gives key "a" and value "b=c". Spaces are kept, and a
        // repeated key takes its last value.
        settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return settings;
}

}  // namespace

const std::string& desktopSetting(const std::string& key) {
    // Initialised once, even with several threads calling; if reading throws, the next call tries
    // again. The map never changes afterwards, so returned references stay good.
    static const std::map<std::string, std::string> settings =
        parseSettings(readDesktopFile("desktop.conf"));
    auto found = settings.find(key);
    if (found == settings.end())
        throw std::runtime_error("the desktop's desktop.conf has no " + key);
    return found->second;
}

std::vector<std::string> desktopWords(const std::string& key) {
    std::istringstream text(desktopSetting(key));
    std::vector<std::string> words;
    for (std::string word; text >> word;)
        words.push_back(word);
    return words;
}

DesktopSize desktopSize(const std::string& key) {
    const std::string& size = desktopSetting(key);
    const size_t x = size.find('x');
    if (x == std::string::npos)
        throw std::runtime_error("the desktop's " + key + " is not WIDTHxHEIGHT: " + size);
    // "1920x1080" has its x at index 4, giving 1920 and 1080. std::stoi throws when a side does
    // not begin with a number.
    return {std::stoi(size.substr(0, x)), std::stoi(size.substr(x + 1))};
}

std::string desktopFile(const std::string& name, const std::map<std::string, std::string>& values) {
    std::string text = readDesktopFile(name);
    for (const auto& [key, value] : values) {
        const std::string placeholder = "@" + key + "@";
        // The search goes on behind the inserted value, so a value that contains its own
        // placeholder does not loop forever.
        for (size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

}  // namespace qv::test
