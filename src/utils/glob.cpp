// The glob matcher: braces are expanded at compile time (bounded), each alternative becomes a
// token sequence, and a path is matched by simulating all positions of a sequence at once, so
// matching costs at most (path length x pattern length) per alternative whatever the pattern.
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "utils/internal.h"
#include "utils/utils.h"

namespace kivo::utils {

namespace {

// Brace expansion multiplies; these bounds keep a hostile pattern from costing more than a
// plain pattern a few tens of kilobytes long.
constexpr std::size_t kMaxAlternatives = 1024;
constexpr std::size_t kMaxExpandedTokens = 1 << 16;

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool contains(char32_t c) const {
    bool found = false;
    for (const auto& [low, high] : ranges) found = found || (c >= low && c <= high);
    return found != negated;
  }
};

enum class Lex : std::uint8_t { Literal, AnyChar, Class, Star, DoubleStar, Open, Comma, Close };

struct LexToken {
  Lex kind;
  char32_t ch = 0;        // Literal
  std::uint32_t cls = 0;  // Class: index into the class table
};

using Sequence = std::vector<LexToken>;

class Lexer {
 public:
  explicit Lexer(std::string_view pattern) : pattern_(pattern) {}

  std::expected<std::vector<LexToken>, std::string> run(std::vector<CharClass>& classes) {
    if (!is_valid_utf8(pattern_)) return std::unexpected("the pattern is not valid UTF-8");
    std::vector<LexToken> tokens;
    std::vector<std::size_t> open_braces;  // offsets, for the error message
    while (pos_ < pattern_.size()) {
      const std::size_t start = pos_;
      const char32_t c = next();
      switch (c) {
        case '\\':
          if (pos_ == pattern_.size())
            return std::unexpected(fmt::format("unfinished escape at offset {}", start));
          tokens.push_back({Lex::Literal, next()});
          break;
        case '*':
          if (pos_ < pattern_.size() && pattern_[pos_] == '*') {
            while (pos_ < pattern_.size() && pattern_[pos_] == '*') ++pos_;
            tokens.push_back({Lex::DoubleStar});
          } else {
            tokens.push_back({Lex::Star});
          }
          break;
        case '?': tokens.push_back({Lex::AnyChar}); break;
        case '[': {
          auto cls = read_class(start);
          if (!cls) return std::unexpected(std::move(cls.error()));
          classes.push_back(std::move(*cls));
          tokens.push_back({Lex::Class, 0, static_cast<std::uint32_t>(classes.size() - 1)});
          break;
        }
        case '{':
          open_braces.push_back(start);
          tokens.push_back({Lex::Open});
          break;
        case ',':
          tokens.push_back(open_braces.empty() ? LexToken{Lex::Literal, c} : LexToken{Lex::Comma});
          break;
        case '}':
          if (open_braces.empty()) {
            tokens.push_back({Lex::Literal, c});  // a lone "}" stands for itself
          } else {
            open_braces.pop_back();
            tokens.push_back({Lex::Close});
          }
          break;
        default: tokens.push_back({Lex::Literal, c});
      }
    }
    if (!open_braces.empty())
      return std::unexpected(fmt::format("unclosed '{{' at offset {}", open_braces.back()));
    return tokens;
  }

 private:
  char32_t next() { return *next_code_point(pattern_, pos_); }  // validated in run()

  // After "[": "!" or "^" negates; a "]" right at the start is a member; "a-z" is a range;
  // "-" first or last is a member; a backslash escapes the next character.
  std::expected<CharClass, std::string> read_class(std::size_t start) {
    CharClass cls;
    if (pos_ < pattern_.size() && (pattern_[pos_] == '!' || pattern_[pos_] == '^')) {
      cls.negated = true;
      ++pos_;
    }
    bool first = true;
    const auto unclosed = [&] {
      return std::unexpected(fmt::format("unclosed character class '[' at offset {}", start));
    };
    const auto member = [&]() -> std::optional<char32_t> {
      if (pos_ == pattern_.size()) return std::nullopt;
      const char32_t c = next();
      if (c != '\\') return c;
      if (pos_ == pattern_.size()) return std::nullopt;
      return next();
    };
    for (;;) {
      if (pos_ == pattern_.size()) return unclosed();
      if (pattern_[pos_] == ']' && !first) {
        ++pos_;
        return cls;
      }
      first = false;
      const auto low = member();
      if (!low) return unclosed();
      char32_t high = *low;
      if (pos_ + 1 < pattern_.size() && pattern_[pos_] == '-' && pattern_[pos_ + 1] != ']') {
        ++pos_;
        const auto end = member();
        if (!end) return unclosed();
        high = *end;
        if (high < *low) {
          std::string text;
          append_utf8(text, *low);
          text += '-';
          append_utf8(text, high);
          return std::unexpected(fmt::format("invalid range '{}' in a character class", text));
        }
      }
      cls.ranges.emplace_back(*low, high);
    }
  }

  std::string_view pattern_;
  std::size_t pos_ = 0;
};

// Expands braces: the cross product of each group's branches, in pattern order.
class Expander {
 public:
  explicit Expander(const std::vector<LexToken>& tokens) : tokens_(tokens) {}

  // Top-level commas and closing braces were lexed as literals, so this reads to the end.
  std::expected<std::vector<Sequence>, std::string> run() { return sequence(); }

 private:
  std::expected<std::vector<Sequence>, std::string> sequence() {
    std::vector<Sequence> result(1);
    std::size_t total = 0;  // tokens over all of `result`
    while (pos_ < tokens_.size() && tokens_[pos_].kind != Lex::Comma &&
           tokens_[pos_].kind != Lex::Close) {
      const LexToken& token = tokens_[pos_++];
      if (token.kind != Lex::Open) {
        total += result.size();
        if (total > kMaxExpandedTokens) return too_large();
        for (Sequence& sequence : result) sequence.push_back(token);
        continue;
      }
      std::vector<Sequence> branches;
      for (;;) {  // the lexer guarantees the group is closed
        auto branch = sequence();
        if (!branch) return branch;
        if (branches.size() + branch->size() > kMaxAlternatives) return too_large();
        for (Sequence& s : *branch) branches.push_back(std::move(s));
        if (tokens_[pos_++].kind == Lex::Close) break;
      }
      if (result.size() * branches.size() > kMaxAlternatives) return too_large();
      std::vector<Sequence> product;
      total = 0;
      for (const Sequence& head : result) {
        for (const Sequence& tail : branches) {
          total += head.size() + tail.size();
          if (total > kMaxExpandedTokens) return too_large();
          Sequence joined = head;
          joined.insert(joined.end(), tail.begin(), tail.end());
          product.push_back(std::move(joined));
        }
      }
      result = std::move(product);
    }
    return result;
  }

  static std::unexpected<std::string> too_large() {
    return std::unexpected(fmt::format(
        "the braces expand to too many alternatives (at most {} of {} characters in all)",
        kMaxAlternatives, kMaxExpandedTokens));
  }

  const std::vector<LexToken>& tokens_;
  std::size_t pos_ = 0;
};

enum class Op : std::uint8_t { Literal, AnyChar, Class, Star };

struct Token {
  Op op;
  bool crosses_separator = false;  // AnyChar, Class, Star: may consume "/"
  bool may_skip_separator = false;  // Star of a "**/": may also skip the "/" after it
  char32_t ch = 0;
  std::uint32_t cls = 0;
};

std::vector<Token> lower(const Sequence& sequence, GlobOptions options) {
  std::vector<Token> tokens;
  tokens.reserve(sequence.size());
  const auto is_slash = [&](std::size_t i) {
    return i < sequence.size() && sequence[i].kind == Lex::Literal && sequence[i].ch == '/';
  };
  const bool cross = options.star_matches_separator;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const LexToken& t = sequence[i];
    switch (t.kind) {
      case Lex::Literal: tokens.push_back({Op::Literal, false, false, t.ch}); break;
      case Lex::AnyChar: tokens.push_back({Op::AnyChar, cross}); break;
      case Lex::Class: tokens.push_back({Op::Class, cross, false, 0, t.cls}); break;
      case Lex::Star: tokens.push_back({Op::Star, cross}); break;
      case Lex::DoubleStar: {
        // "**/" at the start or after "/" stands for zero or more whole directories, so that
        // "**/*.ts" also matches "a.ts" and "a/**/b" also matches "a/b".
        const bool whole_dirs = (i == 0 || is_slash(i - 1)) && is_slash(i + 1);
        tokens.push_back({Op::Star, true, whole_dirs});
        break;
      }
      default: break;  // braces are gone after expansion
    }
  }
  return tokens;
}

}  // namespace

struct Glob::Program {
  std::vector<CharClass> classes;
  std::vector<std::vector<Token>> alternatives;

  // Every position of the sequence the input reached so far is tracked at once (no
  // backtracking); epsilon moves only go forward, so one ascending pass closes a state set.
  bool matches(const std::vector<Token>& tokens, const std::u32string& input) const {
    const std::size_t end = tokens.size();
    std::vector<std::uint8_t> current(end + 1), next(end + 1);
    const auto close = [&](std::vector<std::uint8_t>& states) {
      for (std::size_t i = 0; i < end; ++i) {
        if (!states[i] || tokens[i].op != Op::Star) continue;
        states[i + 1] = 1;
        if (tokens[i].may_skip_separator) states[i + 2] = 1;
      }
    };
    current[0] = 1;
    close(current);
    for (const char32_t c : input) {
      std::fill(next.begin(), next.end(), 0);
      bool alive = false;
      for (std::size_t i = 0; i < end; ++i) {
        if (!current[i]) continue;
        const Token& t = tokens[i];
        const bool allowed = c != '/' || t.crosses_separator;
        bool advance = false;
        switch (t.op) {
          case Op::Literal: advance = c == t.ch; break;
          case Op::AnyChar: advance = allowed; break;
          case Op::Class: advance = allowed && classes[t.cls].contains(c); break;
          case Op::Star:
            if (allowed) next[i] = alive = true;
            break;
        }
        if (advance) next[i + 1] = alive = true;
      }
      if (!alive) return false;
      close(next);
      current.swap(next);
    }
    return current[end] != 0;
  }
};

std::expected<Glob, std::string> Glob::compile(std::string_view pattern, GlobOptions options) {
  auto program = std::make_shared<Program>();
  auto tokens = Lexer(pattern).run(program->classes);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto sequences = Expander(*tokens).run();
  if (!sequences) return std::unexpected(std::move(sequences.error()));
  for (const Sequence& sequence : *sequences)
    program->alternatives.push_back(lower(sequence, options));

  Glob glob;
  glob.pattern_ = std::string(pattern);
  glob.options_ = options;
  glob.program_ = std::move(program);
  return glob;
}

bool Glob::matches(std::string_view path) const {
  if (!program_) return false;  // a default-constructed Glob matches nothing
  std::u32string input;
  input.reserve(path.size());
  for (std::size_t pos = 0; pos < path.size();) {
    if (const auto c = next_code_point(path, pos)) {
      input += *c == '\\' ? U'/' : *c;
    } else {
      // A stray byte becomes a code point no valid pattern contains (a lone surrogate): only
      // wildcards match it.
      input += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(path[pos]));
      ++pos;
    }
  }
  for (const auto& alternative : program_->alternatives)
    if (program_->matches(alternative, input)) return true;
  return false;
}

}  // namespace kivo::utils
