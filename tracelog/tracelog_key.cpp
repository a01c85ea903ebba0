/*
 * Chooses the key used by scrambled exports. It reads a key file, from the path in the environment
 * or else the per-user config path, and parses its hex digits. When no file is set up, or the file
 * fails, it uses kDefaultKey.
 */
#include "tracelog/tracelog_key.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tracelog {

namespace {

// Far more than any well-formed key file; keeps a wrong path from making us
// read a huge file.
constexpr std::streamsize kMaxKeyFile = 4096;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<size_t>(kMaxKeyFile) + 1, '\0');
    // Asks for one byte past the limit, so any larger file shows up: a 5000-byte file yields
    // gcount 4097 and is refused.
    in.read(text.data(), kMaxKeyFile + 1);
    const std::streamsize got = in.gcount();
    if (in.bad() || got > kMaxKeyFile) return std::nullopt;
    text.resize(static_cast<size_t>(got));
    return text;
}

std::string defaultKeyPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // Only an absolute XDG_CONFIG_HOME is used; a relative or empty one falls back to
    // HOME/.config.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return {};
        base = std::string(home) + "/.config";
    }
    return base + "/scopesuite/tracelog.key";
}

}  // namespace

std::optional<Key> parseKey(std::string_view text) {
    Key key{};
    size_t digits = 0;
    for (char c : text) {
        if (isSpace(c)) continue;
        const int v = hexValue(c);
        if (v < 0 || digits >= key.size() * 2) return std::nullopt;
        // Two digits fill one byte, high nibble first: "5a" gives 0x05, then 0x5A.
        key[digits / 2] = static_cast<uint8_t>((key[digits / 2] << 4) | v);
        ++digits;
    }
    if (digits != key.size() * 2) return std::nullopt;
    return key;
}

Key loadKey() {
    std::string path;
    if (const char* env = std::getenv("SCOPE_TRACELOG_KEY_FILE"); env && *env) {
        path = env;
    } else {
        path = defaultKeyPath();
        struct stat st {};
        // A missing default file means silent use of the default, while a missing file named by
        // the environment reaches the stderr warning below.
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return kDefaultKey;
    }
    std::optional<Key> key;
    if (auto text = readSmallFile(path)) key = parseKey(*text);
    if (!key) {
        std::fprintf(stderr,
                     "TraceLog: key file %s is unreadable or malformed; using the default key\n",
                     path.c_str());
        return kDefaultKey;
    }
    return *key;
}

}  // namespace tracelog
