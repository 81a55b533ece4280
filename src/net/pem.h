// PEM text (certificate chains, private keys): the one reader of its blocks, used wherever a chain or a key
// arrives as text, so every part of the program sees the same blocks in the same text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace net {

struct PemBlock {
  std::string Type;  // the label of the BEGIN line: "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::string DER;   // the decoded contents
};

// The blocks of text in order, as OpenSSL's PEM reader finds them: text between blocks is skipped, and
// reading ends at the first block that does not decode (what follows it is not looked at).
std::vector<PemBlock> PemBlocks(std::string_view text);

}  // namespace net
