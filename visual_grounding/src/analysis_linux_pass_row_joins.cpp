// row-joins: pieces of one text split on its row.
//
// The engine's sparse segmentation cuts a row of text where a gap looks
// wide to it. In monospaced text (code, a terminal) every space is a whole
// character cell, and a keyword drawn in another colour or weight starts a
// new piece: "import enum" comes back as "import" and "enum". The line
// rules cut a line only at a gap wider than a word space in its own font
// (see analysis_linux_lines.cpp); this pass applies that measure the other
// way round: neighbours on one row a word space apart are one text, and are
// joined. It runs last, so a piece the other passes read (inline code in a
// sentence, doubted by the sparse reading and read again as a leftover
// mark) joins the sentence on both sides. It reads nothing.
#include <algorithm>

#include "analysis_linux_text.hpp"

namespace grounding::linux_backend {
namespace {

// A word space: within 0.8 of the taller piece's height (the line rules'
// measure, kSeparateHeight there), or within 1.8 character advances. The
// line rules take 1.45 advances for a space inside a line the engine read
// whole; between pieces it split, the gap is measured from ink to ink at
// the piece's ends, and brackets, parentheses and colons stand well inside
// their cells: a single monospaced space after "[-a]" or "(alias:" measured
// 1.5-1.7 advances, while a sentence's double space in a terminal measures
// 2.2 and more. (On the documentation pages 1.8 read 0.754 of the lines
// exactly against 0.738 at 1.45; the other two families did not change.)
constexpr double kSpaceHeight = 0.8;
constexpr double kSpaceAdvance = 1.8;

std::size_t glyphs(const std::string& text) {
  return codePoints(text) - static_cast<std::size_t>(std::count(text.begin(), text.end(), ' '));
}

}  // namespace

bool wordSpaceApart(const PixelTextLine& left, const PixelTextLine& right) {
  const int gap = right.box.x - left.box.br().x;
  if (gap < 0) return false;
  const int overlap = std::min(left.box.br().y, right.box.br().y) - std::max(left.box.y, right.box.y);
  if (2 * overlap < std::min(left.box.height, right.box.height)) return false;
  const double advance = static_cast<double>(left.box.width + right.box.width) /
                         static_cast<double>(std::max<std::size_t>(1, glyphs(left.text) + glyphs(right.text)));
  return gap <= kSpaceHeight * std::max(left.box.height, right.box.height) || gap <= kSpaceAdvance * advance;
}

bool joinRowPieces(TextReader&, const PageImages&, std::vector<PixelTextLine>& lines) {
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t a = 0; a < lines.size() && !joined; ++a) {
      // The nearest piece that continues line a on its row.
      std::size_t best = lines.size();
      for (std::size_t b = 0; b < lines.size(); ++b) {
        if (b == a || !wordSpaceApart(lines[a], lines[b])) continue;
        if (best == lines.size() || lines[b].box.x < lines[best].box.x) best = b;
      }
      if (best == lines.size()) continue;
      PixelTextLine& left = lines[a];
      const PixelTextLine& right = lines[best];
      left.text += ' ' + right.text;
      left.box |= right.box;
      left.confidence = std::min(left.confidence, right.confidence);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(best));
      joined = true;
    }
  }
  return true;
}

}  // namespace grounding::linux_backend
