// Runs the built overlay program on a white screenshot made here, with a
// record whose boxes are known, and reads the PNG it wrote back pixel by pixel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "overlay.hpp"

namespace {

namespace fs = std::filesystem;

// The status stays -1 when the program could not be started, which matches no status the tests
// expect. A normal exit gives its own code, and death by a signal gives 128 plus the signal
// number, so signal 11 reads as 139.
struct Outcome {
  int status = -1;
  std::string err;
};

// Each test gets a directory of its own, so no overlay.png from another test can be mistaken for
// its output.
class GroundingOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/grounding-overlay-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // 200 x 120, white.
    ASSERT_TRUE(overlay::writePng(path("shot.png"), cv::Mat(120, 200, CV_8UC3, cv::Scalar(255, 255, 255))));
  }
  void TearDown() override { fs::remove_all(directory_); }

  // For the test process, whose own working directory is elsewhere; the program itself is given
  // bare names.
  std::string path(const std::string& name) const { return (directory_ / name).string(); }

  // The temporary stream closes at the end of the statement, so the text is flushed before a
  // program is started to read it.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(directory_ / name, std::ios::binary) << text;
  }

  // The program with its working directory in the temporary directory and
  // standard input from the named file there.
  Outcome run(std::vector<std::string> arguments, const std::string& input = "") const {
    // Input comes from a file, not a pipe, so nobody has to feed it while the program runs. With
    // the default empty input a read meets end of file at once.
    write(".stdin", input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they were added. The directory change must
    // come first, or the relative names .stdin and .stderr would be opened in the test's own
    // directory.
    posix_spawn_file_actions_addchdir_np(&actions, directory_.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, ".stdin", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, ".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child changes directory before it executes this path, and posix_spawn does not search
    // PATH, so the path should be absolute.
    std::string program = OVERLAY_BINARY;
    // argv borrows the buffers of program and arguments, so neither may change or go away before
    // the spawn. Arguments are taken by value because argv needs mutable characters.
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome outcome;
    // posix_spawn returns its error number and does not set errno; zero means there is a child to
    // wait for.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return outcome;
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after the wait, when the program has finished writing its messages.
    std::ifstream err(directory_ / ".stderr", std::ios::binary);
    outcome.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return outcome;
  }

  fs::path directory_;
};

// Channel 0 is red, matching the order readPng delivers and not OpenCV's customary blue first.
cv::Vec3b rgb(overlay::Colour colour) { return {colour.red, colour.green, colour.blue}; }
const cv::Vec3b kWhite{255, 255, 255};

struct EdgeCase {
  const char* what;
  overlay::Box box;
  overlay::Colour colour;
  int outline;
  bool labelAbove = false;  // a text line's label covers the pixels above it
};

// One box of each kind, apart from each other.
constexpr const char* kRecord = R"({"imagePath":"shot.png","recognitionMode":"hybrid","width":200,"height":120,
  "durationMs":1.0,"globalDurationMs":1.0,"cropDurationMs":0.0,"cropRequestCount":0,
  "text":[{"text":"Sign in","box":{"x":20,"y":40,"width":60,"height":16},"confidence":0.93}],
  "rectangles":[{"x":125,"y":10,"width":40,"height":30},{"x":125,"y":60,"width":40,"height":30},
                {"x":170,"y":60,"width":25,"height":20}],
  "appearances":[{"box":{"x":125,"y":10,"width":40,"height":30},"flatFill":true},
                 {"box":{"x":125,"y":60,"width":40,"height":30},"flatFill":false}],
  "contours":[{"x":20,"y":80,"width":30,"height":25}],"contourCount":4})";

// These boxes repeat those in kRecord and must change with them. The third rectangle has no entry
// in appearances, hence no verdict. Order matters too: the standard input test picks the flat
// rectangle as entry 1.
const EdgeCase kEdges[] = {
    {"text line", {20, 40, 60, 16}, overlay::kTextColour, overlay::kTextOutline, true},
    {"flat rectangle", {125, 10, 40, 30}, overlay::kFlatFillColour, overlay::kRectangleOutline},
    {"rectangle that is not flat", {125, 60, 40, 30}, overlay::kNotFlatFillColour, overlay::kRectangleOutline},
    {"rectangle without a verdict", {170, 60, 25, 20}, overlay::kNoVerdictColour, overlay::kRectangleOutline},
    {"contour", {20, 80, 30, 25}, overlay::kContourColour, overlay::kContourOutline},
};

// Samples the middle of each side and two opposite corners. It also reads one pixel beyond the
// box, so a box passed here must keep that distance from the image's borders and from other
// drawings.
void expectOutline(const cv::Mat& image, const EdgeCase& edge) {
  SCOPED_TRACE(edge.what);
  const auto& b = edge.box;
  const int left = static_cast<int>(b.x), top = static_cast<int>(b.y);
  // Right and bottom are the last pixels inside the box: x 20 with width 60 ends at 79, y 40 with
  // height 16 ends at 55.
  const int right = static_cast<int>(b.x + b.width - 1), bottom = static_cast<int>(b.y + b.height - 1);
  const int midX = left + static_cast<int>(b.width) / 2, midY = top + static_cast<int>(b.height) / 2;
  const cv::Vec3b colour = rgb(edge.colour);
  // Every pixel of the box's own edge, and the outline's full width inside it.
  for (int inset = 0; inset < edge.outline; ++inset) {
    // Mat::at takes the row first. For the flat rectangle, left 125 and outline 2, this checks
    // columns 125 and 126; column 127 must then be white.
    EXPECT_EQ(image.at<cv::Vec3b>(midY, left + inset), colour) << "left, inset " << inset;
    EXPECT_EQ(image.at<cv::Vec3b>(midY, right - inset), colour) << "right, inset " << inset;
    EXPECT_EQ(image.at<cv::Vec3b>(top + inset, midX), colour) << "top, inset " << inset;
    EXPECT_EQ(image.at<cv::Vec3b>(bottom - inset, midX), colour) << "bottom, inset " << inset;
  }
  EXPECT_EQ(image.at<cv::Vec3b>(top, left), colour) << "top left corner";
  EXPECT_EQ(image.at<cv::Vec3b>(bottom, right), colour) << "bottom right corner";
  // The interior and the outside stay as they were: thin outlines hide nothing.
  EXPECT_EQ(image.at<cv::Vec3b>(midY, left + edge.outline), kWhite) << "inside the left edge";
  EXPECT_EQ(image.at<cv::Vec3b>(bottom - edge.outline, midX), kWhite) << "inside the bottom edge";
  EXPECT_EQ(image.at<cv::Vec3b>(midY, left - 1), kWhite) << "left of the box";
  EXPECT_EQ(image.at<cv::Vec3b>(midY, right + 1), kWhite) << "right of the box";
  EXPECT_EQ(image.at<cv::Vec3b>(bottom + 1, midX), kWhite) << "below the box";
  if (!edge.labelAbove) {
    EXPECT_EQ(image.at<cv::Vec3b>(top - 1, midX), kWhite) << "above the box";
  }
}

TEST_F(GroundingOverlay, DrawsEveryBoxOnItsEdgesInTheColourOfItsKind) {
  write("record.json", kRecord);
  const Outcome outcome = run({"record.json", "overlay.png"});
  // A fatal check, since without a successful run there is no picture to read; the program's own
  // message explains the failure.
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const auto image = overlay::readPng(path("overlay.png"));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->cols, 200);
  ASSERT_EQ(image->rows, 120);
  for (const EdgeCase& edge : kEdges) expectOutline(*image, edge);

  // The label sits right above the text line: it holds the label's ground and
  // some of the text colour's ink, and nothing of it covers the box.
  int ink = 0;
  // Rows 25 to 39 are the 15 just above the box's top at 40, and columns stop at 124, short of the
  // rectangle that starts at 125.
  for (int y = 25; y < 40; ++y) {
    for (int x = 20; x < 125; ++x) {
      const cv::Vec3b pixel = image->at<cv::Vec3b>(y, x);
      // White and grey have equal red and blue and do not count. Pure text colour differs by 255,
      // and a pixel blended half with white still by about 127, so softened glyph edges count as
      // ink.
      if (pixel[2] > pixel[0] + 60) ++ink;  // bluish
    }
  }
  EXPECT_GT(ink, 20) << "no label text above the line";
}

TEST_F(GroundingOverlay, ReadsTheRecordFromStandardInputAndTheScreenshotNamedByOption) {
  // The record names a screenshot that does not exist; --image replaces it.
  std::string record = kRecord;
  // Both names are eight characters long. Opening gone.png would end the run with status 2, so
  // success proves that the option won.
  record.replace(record.find("shot.png"), 8, "gone.png");
  const Outcome outcome = run({"-", "overlay.png", "--image", "shot.png"}, record);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto image = overlay::readPng(path("overlay.png"));
  ASSERT_TRUE(image) << image.error();
  expectOutline(*image, kEdges[1]);
}

TEST_F(GroundingOverlay, ClipsBoxesThatReachBeyondTheImage) {
  // Boxes may reach past the right and bottom edges; what lies inside is drawn.
  write("record.json", R"({"imagePath":"shot.png","text":[],"rectangles":[{"x":180,"y":100,"width":100,"height":90}],
    "appearances":[{"box":{"x":180,"y":100,"width":100,"height":90},"flatFill":true}],"contours":[]})");
  const Outcome outcome = run({"record.json", "overlay.png"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto image = overlay::readPng(path("overlay.png"));
  ASSERT_TRUE(image) << image.error();
  // expectOutline cannot serve here, as it would read column 279 of a 200 pixel wide image. These
  // two points lie on the left and top edges, the sides that are within the picture.
  EXPECT_EQ(image->at<cv::Vec3b>(110, 180), rgb(overlay::kFlatFillColour));
  EXPECT_EQ(image->at<cv::Vec3b>(100, 190), rgb(overlay::kFlatFillColour));
  // An outline drawn around the clipped part instead of the whole box would colour this last
  // column.
  EXPECT_EQ(image->at<cv::Vec3b>(110, 199), kWhite);  // the right edge lies at x 279
}

// Status 1 stands for wrong arguments and 2 for a file that cannot be read, understood or written.
// Each case has a single reason to fail, so its message is unambiguous.
TEST_F(GroundingOverlay, RefusesWhatItCannotUse) {
  // Lacks rectangles, appearances and contours, while the next record has every list, though
  // empty, and fails only on its screenshot.
  write("not-a-record.json", R"({"imagePath":"shot.png","text":[]})");
  write("missing-shot.json", R"({"imagePath":"gone.png","text":[],"rectangles":[],"appearances":[],"contours":[]})");
  write("text.png", "not an image");
  write("record.json", kRecord);
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* message;
  } cases[] = {
      {{}, 1, "usage: grounding-overlay"},
      {{"record.json"}, 1, "usage: grounding-overlay"},
      {{"record.json", "a.png", "b.png"}, 1, "usage: grounding-overlay"},
      {{"absent.json", "overlay.png"}, 2, "cannot read absent.json"},
      {{"not-a-record.json", "overlay.png"}, 2, "not a grounding record"},
      {{"missing-shot.json", "overlay.png"}, 2, "cannot read gone.png"},
      {{"record.json", "overlay.png", "--image", "text.png"}, 2, "cannot read text.png"},
      {{"record.json", "no-such-directory/overlay.png"}, 2, "cannot write no-such-directory/overlay.png"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& argument : c.arguments) shown += argument + " ";
    SCOPED_TRACE(shown);
    const Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.status, c.status);
    // A substring is enough, so the program may print more around the message.
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    // All cases share one directory, so a case that succeeded would leave a file that fails this
    // check for those after it.
    EXPECT_FALSE(fs::exists(path("overlay.png")));
  }
}

}  // namespace
