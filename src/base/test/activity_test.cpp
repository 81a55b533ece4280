// The action words the program writes and the places that list them for people must agree: a word written
// but not listed is a row nobody can look up, a word listed but never written is a promise the program breaks.
#include "base/activity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace {

std::set<std::string> programWords() {
  std::set<std::string> words;
  for (const auto& [action, word] : base::WordsOf<base::Action>::list) words.emplace(word);
  return words;
}

// The words a listing names: in file (under the source tree), the first group of entry on each line after the
// line starting with opening, up to the first line that ends_before says ends it.
std::set<std::string> listedWords(const char* file, std::string_view opening, const std::regex& entry,
                                  bool (*ends_before)(const std::string&)) {
  std::ifstream in(std::string(SSL_SOURCE_DIR) + "/" + file);
  std::set<std::string> words;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line.starts_with(opening);
      continue;
    }
    if (ends_before(line)) break;
    if (std::smatch m; std::regex_search(line, m, entry)) words.insert(m[1]);
  }
  return words;
}

// The first column of the README's row table: the table whose header is "| Action | Status | When |".
std::set<std::string> readmeWords() {
  return listedWords("README.md", "| Action | Status | When |", std::regex(R"(^\| `([a-z0-9_]+)` \|)"),
                     [](const std::string& line) { return !line.starts_with("|"); });
}

// The keys of the console's word map: the lines of app.js between "const ACTION_WORDS = {" and "};".
std::set<std::string> consoleWords() {
  return listedWords("src/server/web/app.js", "const ACTION_WORDS = {", std::regex(R"(^\s+([a-z0-9_]+): ')"),
                     [](const std::string& line) { return line.starts_with("};"); });
}

// Each place that names the action words to people.
TEST(ActionWords, EveryPlaceListsExactlyTheWordsTheProgramWrites) {
  const std::set<std::string> program = programWords();
  ASSERT_EQ(program.size(), std::size(base::WordsOf<base::Action>::list)) << "a word listed twice";
  const std::pair<const char*, std::set<std::string>> places[] = {{"README.md row table", readmeWords()},
                                                                  {"console's word map", consoleWords()}};
  for (const auto& [place, listed] : places) {
    for (const auto& word : program) EXPECT_TRUE(listed.contains(word)) << word << " is missing from the " << place;
    for (const auto& word : listed)
      EXPECT_TRUE(program.contains(word)) << word << " in the " << place << " is never written";
  }
}

// A word read back from the database that this program does not know stays as it was written.
TEST(ActionWords, UnknownWordIsKeptAsRead) {
  const auto known = base::Word<base::Action>::Read("record_write");
  EXPECT_EQ(known, base::Action::RecordWrite);
  const auto unknown = base::Word<base::Action>::Read("written_by_a_later_version");
  EXPECT_EQ(unknown, base::Action::Unknown);
  EXPECT_EQ(unknown.text(), "written_by_a_later_version");
}

}  // namespace
