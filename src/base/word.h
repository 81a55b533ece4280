// Enumerations with stored words: inside the program a value is its enumeration, in a file, the database or a
// reply it is its word. Each enumeration lists its words once, in its WordsOf specialisation.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace base {

// Specialised per enumeration: `list`, each value with its word. Every enumeration has an Unknown value,
// which has no word.
template <typename E>
struct WordsOf;

// An enumeration value with its stored word. A word the program does not know (written by another version,
// or by hand) reads as Unknown and keeps its text, so writing it back stores it as it was. The default is the
// empty word.
template <typename E>
class Word {
 public:
  Word() = default;
  // Not explicit: a field is assigned an enumeration value as if it were one.
  Word(E value) : value_(value) {
    for (const auto& [v, word] : WordsOf<E>::list) {
      if (v == value) text_ = word;
    }
  }
  // Exact words only: text that differs in any way is carried as it is.
  static Word Read(std::string_view text) {
    for (const auto& [v, word] : WordsOf<E>::list) {
      if (word == text) return Word(v);
    }
    Word unknown;
    unknown.text_ = text;
    return unknown;
  }
  E value() const { return value_; }
  const std::string& text() const { return text_; }
  bool operator==(E value) const { return value_ == value; }
  bool operator==(const Word&) const = default;

 private:
  E value_ = E::Unknown;
  std::string text_;
};

}  // namespace base
