// shared candidate
#include "secret_mask.h"

#include <algorithm>

namespace boards_bridge {

namespace {

constexpr std::string_view kMask = "***";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that a "%XX" escape at text[at] stands for, or -1.
int escaped_byte(std::string_view text, size_t at) {
  if (at + 2 >= text.size() || text[at] != '%') return -1;
  int hi = hex_digit(text[at + 1]), lo = hex_digit(text[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Where an occurrence of `secret` that starts at text[at] ends, or npos.
// Only a '%' in the secret can be read two ways at a "%25" in the text (as
// itself, or as the escape), so the search backtracks at most there.
size_t occurrence_end(std::string_view text, size_t at, std::string_view secret) {
  for (size_t i = 0; i < secret.size(); ++i) {
    if (at >= text.size()) return std::string_view::npos;
    const char want = secret[i];
    if (escaped_byte(text, at) == static_cast<unsigned char>(want)) {
      if (want == '%') {
        size_t end = occurrence_end(text, at + 1, secret.substr(i + 1));
        if (end != std::string_view::npos) return end;
      }
      at += 3;
    } else if (text[at] == want || (want == ' ' && text[at] == '+')) {
      at += 1;
    } else {
      return std::string_view::npos;
    }
  }
  return at;
}

}  // namespace

void SecretMask::add(std::string_view secret) {
  if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretMask::apply(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    const char first = secret[0];
    std::string next;
    size_t copied = 0;  // out[copied, at) is still to be copied into next
    for (size_t at = 0; at < out.size();) {
      // Only these bytes can start an occurrence.
      const char c = out[at];
      size_t end = c == first || c == '%' || (first == ' ' && c == '+') ? occurrence_end(out, at, secret)
                                                                         : std::string::npos;
      if (end == std::string::npos) {
        ++at;
        continue;
      }
      next.append(out, copied, at - copied);
      next += kMask;
      copied = at = end;
    }
    if (copied == 0) continue;
    next.append(out, copied, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace boards_bridge
