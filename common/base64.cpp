/*
 * Encodes and strictly decodes Base64 by bringing both alphabets to the padded standard form that
 * OpenSSL's block functions handle. The decoders check length and characters first, then pass the
 * text and its count of "=" to one shared step that trims the output.
 */
#include "common/base64.h"

#include <openssl/evp.h>

namespace common::base64 {
namespace {

std::string Encode(std::string_view data) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes need 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool IsStdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// REQUIRES: `padded` is a multiple of 4 long, standard alphabet, `pad` trailing "=".
std::optional<std::string> DecodePadded(std::string_view padded, std::size_t pad) {
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "+/8=" gives n = 3, and pad = 1 leaves the 2
  // real bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

std::string EncodeStd(std::string_view data) { return Encode(data); }

std::string EncodeRawURL(std::string_view data) {
  std::string out = Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> DecodeStd(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Counts at most two trailing "="; a third, or one further in as in "ab=c", fails the character
  // check below.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    if (!IsStdChar(text[i])) return std::nullopt;
  }
  return DecodePadded(text, pad);
}

std::optional<std::string> DecodeRawURL(std::string_view text) {
  // One leftover character carries 6 bits, less than a byte, so no encoding has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  for (char& c : padded) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || !IsStdChar(c)) {
      // IsStdChar accepts '+' and '/', so they are refused by name here.
      return std::nullopt;
    }
  }
  // Length 6 gives pad 2 and length 7 gives 1; the outer % 4 turns 4 into 0 for whole groups.
  const std::size_t pad = (4 - padded.size() % 4) % 4;
  padded.append(pad, '=');
  return DecodePadded(padded, pad);
}

}  // namespace common::base64
