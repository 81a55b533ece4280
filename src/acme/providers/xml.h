// Just enough XML for a REST/XML vendor: text escaped and unescaped, and the inner text of elements by tag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace acme::vendor {

// & < > " ' escaped, and back.
std::string XmlEscape(std::string_view text);
std::string XmlUnescape(std::string_view text);
// The raw inner text of every <tag>...</tag>, in order; and the first one's, unescaped.
std::vector<std::string> XmlAll(std::string_view xml, std::string_view tag);
std::string XmlFirst(std::string_view xml, std::string_view tag);

}  // namespace acme::vendor
