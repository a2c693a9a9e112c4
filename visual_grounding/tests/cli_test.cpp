// The built program, run as the host runs it: argument vector in, one JSON
// line or one message and a status out.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_files.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;

// The tests here write small image files into a private directory, run the built program on them
// as a child process, and compare its exit status, standard error and standard output with exact
// expectations. Images come from makePng, which turns a colour function into a complete PNG
// without an image library, or from the shared hostile-file builders. The fixture's run wraps
// start, and start gives the child the test's directory both as working directory and as the place
// for captured output. Relative image names in the arguments therefore resolve to files the test
// has just written.
const std::string kUsage = "usage: brenvik-browser-visual-grounding --recognition hybrid <png>\n";
const std::string kCannotDecode = "could not decode image\n";

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// --- A PNG writer small enough to read: 8-bit RGB, stored (uncompressed) deflate blocks.

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) {
      // Subtracting the low bit from zero gives a mask of all ones when the bit is set and zero
      // when it is clear, so the polynomial is applied without a branch.
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
  }
  return crc ^ 0xffffffffu;
}

// Most significant byte first, as PNG stores its integers: 320 becomes 00 00 01 40.
void appendBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

// The length counts the data alone, while the checksum covers type and data but not the length. An
// empty chunk such as IEND thus still carries a checksum, over its four letters.
void appendChunk(std::string& png, const std::string& type, const std::string& data) {
  appendBigEndian(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  appendBigEndian(png, crc32(body));
}

struct Rgb8 {
  unsigned char r, g, b;
};

// pixel(x, y) gives the colour of each pixel.
template <typename Pixel>
std::string makePng(std::uint32_t width, std::uint32_t height, Pixel pixel) {
  // The uncompressed rows, each a filter byte followed by three bytes per pixel: a 320 x 200 image
  // takes 200 * 961 = 192,200 bytes.
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgb8 c = pixel(x, y);
      raw += static_cast<char>(c.r);
      raw += static_cast<char>(c.g);
      raw += static_cast<char>(c.b);
    }
  }
  std::string zlib = "\x78\x01";
  // A stored block holds at most 65,535 bytes because its length field has 16 bits. The 192,200
  // bytes of a 320 x 200 image become two full blocks and one of 61,130. The test for at == 0
  // emits one block even when there are no rows, since the stream needs a final block.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + length >= raw.size();
    // The lowest bit marks the last block and the zero bits above it mean "stored". A whole byte
    // can be written because stored data always ends on a byte boundary.
    zlib += static_cast<char>(last ? 1 : 0);
    zlib += static_cast<char>(length & 0xff);
    zlib += static_cast<char>(length >> 8);
    // The length is followed by its complement, both low byte first: 61,130 is 0xEECA, so the four
    // bytes are CA EE 35 11.
    zlib += static_cast<char>(~length & 0xff);
    zlib += static_cast<char>((~length >> 8) & 0xff);
    zlib.append(raw, at, length);
  }
  // The Adler-32 checksum that closes a zlib stream, taken over the uncompressed rows. Unlike the
  // block lengths it is stored most significant byte first, with b in the upper half.
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  appendBigEndian(zlib, (b << 16) | a);

  std::string header;
  appendBigEndian(header, width);
  appendBigEndian(header, height);
  // The explicit length keeps the zero bytes; built from the bare literal, the string would stop
  // after two bytes.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", zlib);
  appendChunk(png, "IEND", "");
  return png;
}

using Outcome = grounding::test_support::ProgramOutcome;

// A fresh directory per test, removed afterwards.
class GroundingProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "grounding-cli-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string and holds the
    // real name only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code, a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs the program with these arguments in dir_, standard input empty,
  // standard output to stdoutPath (a file of the directory by default).
  Outcome run(const std::vector<std::string>& arguments, std::optional<fs::path> stdoutPath = std::nullopt) {
    grounding::test_support::ProgramRun run;
    run.arguments = arguments;
    run.stdoutPath = std::move(stdoutPath);
    return start(run);
  }

  // The same with the rest of the run's settings given.
  Outcome start(grounding::test_support::ProgramRun run) {
    // Both directories are set here, replacing whatever the caller put in the run.
    run.captureDirectory = dir_;
    run.workingDirectory = dir_;
    Outcome outcome = grounding::test_support::runProgram(run);
    // A non-fatal check, because the fatal assertions cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(outcome.spawned);
    return outcome;
  }

  fs::path dir_;
};

TEST_F(GroundingProgram, RejectsAnyOtherCommandLine) {
  // A readable image is present, so the cases naming it can fail only because of their arguments.
  writeFile(dir_ / "a.png", makePng(4, 4, [](auto, auto) { return Rgb8{255, 255, 255}; }));
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--recognition"},
      {"--recognition", "hybrid"},
      {"--recognition", "hybrid", "a.png", "a.png"},
      {"--Recognition", "hybrid", "a.png"},
      {"--recognition", "HYBRID", "a.png"},
      {"--recognition", "fast", "a.png"},
      {"--recognition=hybrid", "a.png"},
      {"hybrid", "--recognition", "a.png"},
      {"", "", ""},
  };
  for (const auto& arguments : cases) {
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, 1) << ::testing::PrintToString(arguments);
    EXPECT_EQ(outcome.err, kUsage) << ::testing::PrintToString(arguments);
    EXPECT_EQ(outcome.out, "") << ::testing::PrintToString(arguments);
  }
}

TEST_F(GroundingProgram, ReportsImagesThatCannotBeDecoded) {
  fs::create_directory(dir_ / "folder.png");
  writeFile(dir_ / "notes.txt", "not an image\n");
  writeFile(dir_ / "empty.png", "");
  const std::string png = makePng(64, 64, [](auto, auto) { return Rgb8{0, 0, 0}; });
  // Sixty bytes hold the signature (8), the whole IHDR chunk (25) and the IDAT length and type
  // (8), leaving only 19 bytes of the pixel stream.
  writeFile(dir_ / "truncated.png", png.substr(0, 60));
  writeFile(dir_ / "garbled.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'x'));
  // The last path is empty yet still an argument, so it counts as an undecodable image with status
  // 2, not as a usage error with status 1.
  for (const char* path : {"missing.png", "folder.png", "notes.txt", "empty.png", "truncated.png", "garbled.png",
                           "/nonexistent/dir/x.png", ""}) {
    const Outcome outcome = run({"--recognition", "hybrid", path});
    EXPECT_EQ(outcome.status, 2) << path;
    EXPECT_EQ(outcome.err, kCannotDecode) << path;
    EXPECT_EQ(outcome.out, "") << path;
  }
}

TEST_F(GroundingProgram, WritesOneRecordLineForABlankImage) {
  // The subdirectory shows that the record repeats the path as it was given, not an absolute one.
  fs::create_directory(dir_ / "shots");
  writeFile(dir_ / "shots" / "blank.png", makePng(320, 200, [](auto, auto) { return Rgb8{255, 255, 255}; }));
  const Outcome outcome = run({"--recognition", "hybrid", "shots/blank.png"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // Guards the next line, where size() - 2 would wrap around on shorter output.
  ASSERT_GE(outcome.out.size(), 2u);
  EXPECT_EQ(outcome.out.substr(outcome.out.size() - 2), "}\n");
  EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
  // Searching backwards from position 0 can match only there, which makes this a "starts with"
  // test. The prefix stops before the duration, whose value varies.
  EXPECT_EQ(outcome.out.rfind(R"({"imagePath":"shots/blank.png","recognitionMode":"hybrid","width":320,"height":200,"durationMs":)", 0),
            0u)
      << outcome.out;
  EXPECT_NE(outcome.out.find(R"("cropRequestCount":0,"text":[],"rectangles":[],"appearances":[],"contours":[],"contourCount":0}
)"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find(' '), std::string::npos) << outcome.out;
}

TEST_F(GroundingProgram, FailsWhenTheRecordCannotBeWritten) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  writeFile(dir_ / "blank.png", makePng(64, 48, [](auto, auto) { return Rgb8{255, 255, 255}; }));
  // Writes to /dev/full fail as if the disk were full, while standard error is still captured.
  const Outcome outcome = run({"--recognition", "hybrid", "blank.png"}, "/dev/full");
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.err, "could not write result\n");
}

TEST_F(GroundingProgram, FailsWhenTheReaderOfItsOutputHasGone) {
  // A closed pipe, with SIGPIPE at its default: the program must not die of
  // the signal but say that the record could not be written.
  writeFile(dir_ / "blank.png", makePng(64, 48, [](auto, auto) { return Rgb8{255, 255, 255}; }));
  grounding::test_support::ProgramRun closed;
  closed.arguments = {"--recognition", "hybrid", "blank.png"};
  closed.stdoutClosedPipe = true;
  const Outcome outcome = start(closed);
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.err, "could not write result\n");
}

TEST_F(GroundingProgram, KeepsQuietWhateverTheRuntimesAreTold) {
  // The OpenMP runtime complains about invalid settings (or lists all of
  // them) and OpenCV writes trace files; none of it may show.
  writeFile(dir_ / "page.png", makePng(200, 120, [](std::uint32_t x, std::uint32_t y) {
              const bool box = x >= 40 && x < 160 && y >= 30 && y < 90;
              return box ? Rgb8{30, 90, 200} : Rgb8{255, 255, 255};
            }));
  const Outcome plain = run({"--recognition", "hybrid", "page.png"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The record without its durations.
  const auto findings = [](const std::string& record) { return record.substr(record.find("\"cropRequestCount\"")); };
  const std::vector<std::vector<std::string>> settings = {
      {"OMP_NUM_THREADS=abc"},
      {"OMP_NUM_THREADS=0"},
      {"OMP_STACKSIZE=1"},
      {"OMP_DISPLAY_ENV=true", "OMP_DISPLAY_AFFINITY=true"},
      {"OMP_THREAD_LIMIT=-3", "OMP_WAIT_POLICY=sometimes", "GOMP_SPINCOUNT=x", "OMP_PROC_BIND=maybe"},
      {"OPENCV_TRACE=1", "OPENCV_LOG_LEVEL=VERBOSE"},
  };
  for (const auto& variables : settings) {
    grounding::test_support::ProgramRun told;
    told.arguments = {"--recognition", "hybrid", "page.png"};
    told.extraEnvironment = variables;
    const Outcome outcome = start(told);
    EXPECT_EQ(outcome.status, 0) << ::testing::PrintToString(variables);
    EXPECT_EQ(outcome.err, "") << ::testing::PrintToString(variables);
    EXPECT_EQ(findings(outcome.out), findings(plain.out)) << ::testing::PrintToString(variables);
  }
  std::vector<std::string> written;
  // The directory is also the program's working directory, so a trace file written to a relative
  // path would appear here. Sorting is needed because the iteration order is unspecified.
  for (const auto& entry : fs::directory_iterator(dir_)) written.push_back(entry.path().filename().string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{".stderr", ".stdout", "page.png"}));
}

TEST_F(GroundingProgram, RefusesHostileFilesWithoutDecodingThem) {
  // Each is refused from what its first bytes declare. Read in full, the
  // chunk bombs would allocate 2 GiB and the GIF 400 megapixels; the peak
  // memory shows that nothing of that size was taken.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"text.png", grounding::test_support::pngChunkBomb("tEXt")},
      {"compressed-text.png", grounding::test_support::pngChunkBomb("zTXt")},
      {"international-text.png", grounding::test_support::pngChunkBomb("iTXt")},
      {"calibration.png", grounding::test_support::pngChunkBomb("pCAL")},
      {"scale.png", grounding::test_support::pngChunkBomb("sCAL")},
      {"suggested-palette.png", grounding::test_support::pngChunkBomb("sPLT")},
      {"profile.png", grounding::test_support::pngChunkBomb("iCCP")},
      {"unknown.png", grounding::test_support::pngChunkBomb("zzZz")},
      {"huge.gif", grounding::test_support::oneColourGif(20000, 20000)},
      {"scans.jpg", grounding::test_support::progressiveJpeg(64, 48, 2000)},
  };
  // Even at one byte per pixel, the GIF's 400 million pixels would take about 390,000 kilobytes,
  // well over this bound of 307,200.
  constexpr long kFarBelowTheDeclaredKilobytes = 300 * 1024;
  for (const auto& [name, bytes] : files) {
    writeFile(dir_ / name, bytes);
    const Outcome outcome = run({"--recognition", "hybrid", name});
    EXPECT_EQ(outcome.status, 2) << name;
    EXPECT_EQ(outcome.err, kCannotDecode) << name;
    EXPECT_EQ(outcome.out, "") << name;
    EXPECT_LT(outcome.peakKilobytes, kFarBelowTheDeclaredKilobytes) << name;
  }
}

TEST_F(GroundingProgram, ReportsEveryRectangleWithItsAppearance) {
  // A white page with a solid grey panel and a framed white box.
  writeFile(dir_ / "page.png", makePng(400, 300, [](std::uint32_t x, std::uint32_t y) {
              if (x >= 40 && x < 200 && y >= 40 && y < 140) {
                return Rgb8{120, 120, 120};
              }
              const bool inBox = x >= 240 && x < 360 && y >= 160 && y < 260;
              // The frame is four pixels thick: columns 240 to 243 and 356 to 359, and rows 160 to
              // 163 and 256 to 259.
              const bool frame = inBox && (x < 244 || x >= 356 || y < 164 || y >= 256);
              return frame ? Rgb8{0, 0, 0} : Rgb8{255, 255, 255};
            }));
  const Outcome outcome = run({"--recognition", "hybrid", "page.png"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // Each rectangle is echoed in appearances, and both shapes are flat inside.
  const std::size_t rectangles = outcome.out.find(R"("rectangles":[)");
  const std::size_t appearances = outcome.out.find(R"("appearances":[)");
  ASSERT_NE(rectangles, std::string::npos);
  ASSERT_NE(appearances, std::string::npos);
  // Cutting out the list keeps the count to rectangle objects, and relies on "rectangles" coming
  // before "appearances".
  const std::string rectangleList = outcome.out.substr(rectangles, appearances - rectangles);
  std::size_t count = 0;
  for (std::size_t at = rectangleList.find("{\"x\""); at != std::string::npos; at = rectangleList.find("{\"x\"", at + 1)) {
    ++count;
  }
  std::size_t verdicts = 0;
  for (std::size_t at = outcome.out.find("\"flatFill\":"); at != std::string::npos;
       at = outcome.out.find("\"flatFill\":", at + 1)) {
    ++verdicts;
  }
  // One verdict per rectangle found; the number of rectangles itself is not fixed, so a frame may
  // be reported by more than one outline.
  EXPECT_EQ(count, verdicts) << outcome.out;
  EXPECT_EQ(outcome.out.find("\"flatFill\":false"), std::string::npos) << outcome.out;
}

}  // namespace
