// The lines of a chunk of a patch, read where they lie in the patch text.
//
// A chunk of a patch of very short lines ("-y", "+z", or empty context
// lines) is mostly line boundaries: a view per line would cost 16 bytes for
// every two or three bytes of patch. The lines a search needs by index (the
// expected lines) are told by the 32-bit offset where they start in the
// chunk's body text, 4 bytes each (a line runs to the next "\n");
// the replacement lines, which are only ever read in order, have no table
// at all: they are read in the body text itself, skipping its removed
// lines. Only the replacement lines that planning makes anew (a line given
// the file's "\r" line end) are listed, by index, with where they lie in a
// made text of the chunk's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

namespace apply_patch {

// The largest body text a chunk can have: every offset in it fits in 31
// bits.
inline constexpr std::size_t kMaxChunkText = 0x7FFFFFFFu;

// The line of a body text that starts at offset: up to the next "\n", a
// "\r" before it not included. The body's lines all end in "\n".
inline std::string_view line_at(const char* text, std::size_t size, std::size_t offset) {
  const void* found = std::memchr(text + offset, '\n', size - offset);
  const std::size_t end = found == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(found) - text);
  std::size_t length = end - offset;
  if (length > 0 && text[end - 1] == '\r') --length;
  return {text + offset, length};
}

// An owning list of lines of one body text, each told by the offset where
// it starts (4 bytes): it runs to the end of its line of the text.
class LineList {
 public:
  LineList() = default;
  // An empty list of lines that lie in text, which must outlive it and be
  // at most kMaxChunkText bytes long.
  explicit LineList(std::string_view text) : text_(text.data()), size_(static_cast<std::uint32_t>(text.size())) {}

  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  std::string_view operator[](std::size_t i) const { return line_at(text_, size_, offsets_[i]); }
  std::string_view back() const { return (*this)[size() - 1]; }
  void reserve(std::size_t n) { offsets_.reserve(n); }

  // Appends the line of the text that starts where line does: line must be
  // all of the rest of its line of the text.
  void push_back(std::string_view line) { offsets_.push_back(static_cast<std::uint32_t>(line.data() - text_)); }
  // Where line i starts in the text.
  std::uint32_t offset(std::size_t i) const { return offsets_[i]; }

  const char* text() const { return text_; }
  std::size_t text_size() const { return size_; }
  std::span<const std::uint32_t> offsets() const { return offsets_; }

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const LineList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const LineList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, offsets_.size()}; }

  // Equal when the lines are, wherever they lie.
  bool operator==(const LineList& other) const {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i) {
      if ((*this)[i] != other[i]) return false;
    }
    return true;
  }

 private:
  const char* text_ = nullptr;
  std::uint32_t size_ = 0;
  std::vector<std::uint32_t> offsets_;
};

// The replacement lines of a chunk (context and added lines, in order), read
// in its body text: the body's lines as the patch has them (" x", "+x",
// "-x", or empty for an empty context line), each ending in "\n" (a "\r"
// before it is not part of the line). Lines replaced by made ones are read
// from the made text instead.
class ReplacementLines {
 public:
  ReplacementLines() = default;
  // The lines of body (at most kMaxChunkText bytes), which must
  // outlive the list; count is how many replacement lines it has and
  // last_empty whether the last of them is empty.
  ReplacementLines(std::string_view body, std::size_t count, bool last_empty)
      : body_(body.data()), body_size_(static_cast<std::uint32_t>(body.size())),
        count_(static_cast<std::uint32_t>(count)), last_empty_(last_empty) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool last_empty() const { return last_empty_; }

  // A line replaced by one planning made.
  struct Made {
    std::uint32_t index = 0;   // of the replacement line
    std::uint32_t offset = 0;  // where its new text lies in the made text
    std::uint32_t size = 0;
    bool operator==(const Made&) const = default;
  };
  // Replaces lines by made ones (sorted by index, each at most once), whose
  // text lies in made, which must outlive the list.
  void replace(std::string_view made, std::vector<Made> lines) {
    made_text_ = made.data();
    made_ = std::move(lines);
  }

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const ReplacementLines* list, bool at_end) : list_(list) {
      if (at_end) {
        index_ = list->count_;
      } else {
        read();
      }
    }
    std::string_view operator*() const { return line_; }
    // Where the line lies in the body text, made or not: a context line lies
    // where the expected list has it.
    std::uint32_t offset() const { return offset_; }
    std::size_t index() const { return index_; }
    iterator& operator++() {
      ++index_;
      if (index_ < list_->count_) read();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    // Reads the next line that is not a removed one, from at_.
    void read() {
      for (;;) {
        const std::size_t start = at_;
        const std::string_view line = line_at(list_->body_, list_->body_size_, start);
        at_ = start + line.size() + 1;
        if (at_ <= list_->body_size_ && list_->body_[at_ - 1] == '\r') ++at_;  // the "\r" of a "\r\n"
        if (line.empty()) {
          set(start, line);
          return;
        }
        if (line.front() != '-') {
          set(start + 1, line.substr(1));
          return;
        }
      }
    }
    void set(std::size_t offset, std::string_view line) {
      offset_ = static_cast<std::uint32_t>(offset);
      line_ = line;
      const auto& made = list_->made_;
      while (made_at_ < made.size() && made[made_at_].index < index_) ++made_at_;
      if (made_at_ < made.size() && made[made_at_].index == index_) {
        line_ = std::string_view(list_->made_text_ + made[made_at_].offset, made[made_at_].size);
      }
    }

    const ReplacementLines* list_ = nullptr;
    std::size_t at_ = 0;       // where the next body line starts
    std::size_t index_ = 0;    // of the current replacement line
    std::size_t made_at_ = 0;  // the first made line not before it
    std::uint32_t offset_ = 0;
    std::string_view line_;
  };
  iterator begin() const { return {this, false}; }
  iterator end() const { return {this, true}; }

  // Equal when the lines are, wherever they lie.
  bool operator==(const ReplacementLines& other) const {
    if (size() != other.size()) return false;
    for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b) {
      if (*a != *b) return false;
    }
    return true;
  }

 private:
  const char* body_ = nullptr;
  std::uint32_t body_size_ = 0;
  std::uint32_t count_ = 0;
  bool last_empty_ = false;
  const char* made_text_ = nullptr;
  std::vector<Made> made_;
};

// A run of lines, read-only: views, or the lines of a line list.
class LineView {
 public:
  LineView() = default;
  LineView(std::span<const std::string_view> views) : views_(views.data()), size_(views.size()) {}
  LineView(const std::vector<std::string_view>& views) : LineView(std::span<const std::string_view>(views)) {}
  LineView(const LineList& list)
      : offsets_(list.offsets().data()), size_(list.size()), text_(list.text()), text_size_(list.text_size()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](std::size_t i) const {
    if (views_ != nullptr) return views_[i];
    return line_at(text_, text_size_, offsets_[i]);
  }
  std::string_view back() const { return (*this)[size_ - 1]; }
  // The first n lines.
  LineView first(std::size_t n) const {
    LineView out = *this;
    out.size_ = n;
    return out;
  }

 private:
  const std::string_view* views_ = nullptr;
  const std::uint32_t* offsets_ = nullptr;
  std::size_t size_ = 0;
  const char* text_ = nullptr;
  std::size_t text_size_ = 0;
};

}  // namespace apply_patch
