#pragma once
// A terminal with the keyboard protocol (or without it) on the master side of a pty, for tests
// of programs on the slave side: it answers the flags question and the device attributes,
// keeps a stack of keyboard flags per screen as such terminals do, and records what it read.

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/term/pty_testing.h"

namespace quadrel::term {

// The terminal on the master side of a pty: reads what the program writes and answers.
class FakeTerminal {
 public:
  enum class Answers { kFlagsAndAttributes, kAttributesOnly, kNothing };

  FakeTerminal(const Pty& pty, Answers answers) : pty_(pty), answers_(answers) {}

  // Reads what the program wrote so far and answers its questions.
  void Pump() {
    std::string in = pty_.Drain();
    written_ += in;
    for (char c : in) Byte(c);
  }
  // Pumps until done() holds; false when it does not within a generous deadline.
  bool PumpUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      Pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd fd{pty_.master, POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(::write(pty_.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  bool alternate() const { return alternate_; }
  const std::vector<int>& stack(bool alternate) const {
    return alternate ? alt_stack_ : main_stack_;
  }
  std::vector<int>& stack(bool alternate) { return alternate ? alt_stack_ : main_stack_; }
  bool focus_reports() const { return focus_reports_; }
  int pushes() const { return pushes_; }
  int queries() const { return queries_; }
  const std::string& written() const { return written_; }

 private:
  void Byte(char c) {
    if (state_ == kText) {
      if (c == '\x1b') state_ = kEsc;
    } else if (state_ == kEsc) {
      state_ = c == '[' ? kCsi : kText;
      params_.clear();
    } else if (static_cast<unsigned char>(c) >= 0x40) {
      Sequence(params_, c);
      state_ = kText;
    } else {
      params_ += c;
    }
  }

  static int Number(std::string_view s, int fallback) {
    if (s.empty()) return fallback;
    return std::stoi(std::string(s));
  }

  void Sequence(const std::string& p, char final) {
    std::vector<int>& st = stack(alternate_);
    if (final == 'h' || final == 'l') {
      if (p == "?1049") alternate_ = final == 'h';
      if (p == "?1004") focus_reports_ = final == 'h';
    } else if (final == 'u' && answers_ == Answers::kFlagsAndAttributes) {
      if (p.starts_with('>')) {
        st.push_back(Number(std::string_view(p).substr(1), 0));
        ++pushes_;
      } else if (p.starts_with('<')) {
        for (int n = Number(std::string_view(p).substr(1), 1); n > 0 && !st.empty(); --n)
          st.pop_back();
      } else if (p == "?") {
        ++queries_;
        Type("\x1b[?" + std::to_string(st.empty() ? 0 : st.back()) + "u");
      }
    } else if (final == 'c' && p.empty() && answers_ != Answers::kNothing) {
      Type("\x1b[?62;22c");
    }
  }

  const Pty& pty_;
  Answers answers_;
  enum { kText, kEsc, kCsi } state_ = kText;
  std::string params_;
  bool alternate_ = false;
  std::vector<int> main_stack_, alt_stack_;
  bool focus_reports_ = false;
  int pushes_ = 0;
  int queries_ = 0;
  std::string written_;
};

}  // namespace quadrel::term
