#pragma once
// JSON whose strings keep bytes that are not UTF-8: what the app writes for
// the page, into config.json and into history.json, and what it reads back.
//
// On Linux a path is bytes. A file name from an old archive or another locale
// ("bad\xff name.txt") is not UTF-8, yet it must come back from the page, and
// from the settings and history files, byte for byte, or the file cannot be
// found again. So:
//
//   Every byte that is not part of a valid UTF-8 sequence is written as the
//   JSON escape of a lone low surrogate, \udc80 to \udcff (byte 0x80 + n is
//   \udc80 + n); reading turns such an escape back into the byte.
//
// This is the surrogate-escape form that Python uses for file names
// (os.fsdecode), so other readers can recover the bytes too. It is identity
// for valid UTF-8: no valid UTF-8 text contains a surrogate, so every such
// string, and every file written before, reads and writes exactly as before.
// In the page a lone surrogate shows as U+FFFD ("bad\uFFFD name.txt"), and
// JavaScript carries it unchanged: JSON.stringify writes it back as \udcff.
//
// Only the app's own JSON uses this form. What goes on the wire to a peer is
// written by the core and stays UTF-8 (a name that is not UTF-8 travels lossy).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brimlock/error.hpp"
#include "brimlock/json.hpp"

namespace corvane::json_bytes {

// Appends s as a JSON string: " \ and U+0000–U+001F escaped (b t n f r by
// letter, the others as \u00xx), every other valid character as its UTF-8
// bytes, every byte that is not UTF-8 as \udcXX.
void write_string(std::string& out, std::string_view s);

// The value as JSON text, strings written by write_string. indent < 0:
// compact; otherwise that many spaces per level, "key": value (nlohmann's
// layout). Objects keep the value's own key order.
std::string dump(const nlohmann::json& value, int indent = -1);
std::string dump(const nlohmann::ordered_json& value, int indent = -1);

// brimlock::json::parse that also takes the escapes \udc80–\udcff on their
// own (not after a high surrogate) and gives back their bytes, in keys and in
// values. Any other lone surrogate is an error, as it was.
brimlock::Result<brimlock::json::Value> parse(std::string_view text);

}  // namespace corvane::json_bytes
