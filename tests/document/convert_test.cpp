/*
 * Tests for document::ConvertDocument, which picks a converter from the file extension and returns
 * Markdown headed by front matter naming the title, the source, the conversion time and the
 * converter that produced it. PDFs go through a chain of a pdfplumber script, then pdftotext, then
 * pandoc, where each failure is logged and the next converter is tried, while DOCX goes through
 * its own script and Markdown is passed through directly. The Convert fixture sets the global
 * project root and converter programs, installs a capturing log sink and points TMPDIR at a
 * private directory, and TearDown puts each of these back. Every conversion test ends by checking
 * that no temporary files remain. Standalone tests cover cleanImageAttributes and CopyFile.
 */
#include "document/convert.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "act/log.h"
#include "fakes/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kLib = VELA_LIB_DIR;
const fs::path kFixtures = VELA_FIXTURES_DIR;

class CaptureSink : public act::LogSink {
 public:
  void Write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// Each test starts with the real scripts, the real programs and a private
// temporary directory, so that leftover temporary files can be seen.
class Convert : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test at once with a setup hint, since every script-based case would otherwise fail
    // with a confusing conversion error.
    ASSERT_TRUE(fs::exists(kLib + "/.venv/bin/python")) << "the converters' interpreter is missing: run scripts/install-deps";
    document::SetProjectRoot(kLib);
    document::SetConverterPrograms({});
    act::SetLogWriter(log_);
    // TMPDIR is remembered only when it was set, so TearDown can either restore it or remove it.
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // Undoes every global change from SetUp, because the project root, the converter programs, the
  // log writer and TMPDIR are process-wide and shared with the next test.
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    act::SetLogWriter(act::StderrSink());
    // An empty root is what the no-root cases rely on to trigger "project root not found".
    document::SetProjectRoot("");
    document::SetConverterPrograms({});
  }

  // Copies a fixture into the work directory under `name`.
  std::string Fixture(const std::string& fixture, const std::string& name) {
    // overwrite_existing lets several cases reuse the same target name within one test.
    fs::path to = work_ / name;
    fs::copy_file(kFixtures / fixture, to, fs::copy_options::overwrite_existing);
    return to.string();
  }

  // Lists the private TMPDIR; the tests expect it to be empty after every conversion, whether it
  // succeeded or failed.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) names.push_back(entry.path().filename());
    return names;
  }

  // An executable shell script standing in for an outside program.
  std::string Program(const std::string& name, const std::string& body) {
    fs::path path = work_ / name;
    work_.Write(name, "#!/bin/sh\n" + body);
    // owner_all gives the owner read, write and execute, which makes the script runnable.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  // Becomes TMPDIR for the duration of the test, so only the converters' own temporary files
  // appear in it.
  fakes::TempDir tmp_;
  fakes::TempDir work_;
  // Stays empty when TMPDIR was unset at SetUp.
  std::optional<std::string> old_tmpdir_;
};

// Returns the text after the front matter's closing "\n---\n\n", whose length is 6, or an empty
// string when that marker is missing; for "---\ntitle: x\n---\n\nbody" the marker is found at
// index 12 and the body starts at 18.
std::string Body(const std::string& converted) {
  auto end = converted.find("\n---\n\n");
  return end == std::string::npos ? "" : converted.substr(end + 6);
}

TEST_F(Convert, ChainAndLabels) {
  // A root with the real interpreter but without the scripts.
  fs::create_directories(work_ / "noscripts/.venv/bin");
  // The link gives this root a working interpreter but no scripts, so the script step fails with
  // exit status 2 and the chain falls back to pdftotext.
  fs::create_symlink(kLib + "/.venv/bin/python", work_ / "noscripts/.venv/bin/python");
  struct Case {
    const char* name;
    std::string fixture, file, root;
    std::string title, label;
    std::vector<std::string> body_has;
    std::vector<std::string> body_lacks;
    // Empty means the PDF script must not have logged a failure; otherwise this text must appear
    // in the log.
    std::string log_has;
  };
  const std::string pdf_script_log = "pdfplumber failed";
  const Case cases[] = {
      {"PDF through the script: headings, no page numbers, no form feeds",
       "sample.pdf", "Guide.pdf", kLib, "Guide", "pdftotext",
       {"# Vela Field Guide\n", "## 1 Introduction\n", "- Check the seals every month.\n", "Call the service desk"},
       {"\n1\n", "\n2\n", "\f"}, ""},
      {"capital extension is a PDF and stays in the title",
       "sample.pdf", "Guide.PDF", kLib, "Guide.PDF", "pdftotext", {"# Vela Field Guide\n"}, {}, ""},
      {"no project root: pdftotext and the layout cleanup",
       "sample.pdf", "Guide.pdf", "", "Guide", "pdftotext",
       {"| Model | Flow | Power |\n| --- | --- | --- |\n| P100 | 120 | 1.5 |\n", "# 2 Models\n| Model"}, {"\f", "\n1\n"},
       "pdfplumber failed, falling back to pdftotext: project root not found, please call SetProjectRoot first\n"},
      {"script missing: pdftotext",
       "sample.pdf", "Guide.pdf", (work_ / "noscripts").string(), "Guide", "pdftotext",
       {"| Model | Flow | Power |"}, {},
       "pdfplumber failed, falling back to pdftotext: pdfplumber command failed: exit status 2, output: "},
      {"DOCX through the script", "sample.docx", "Manual.DOCX", kLib, "Manual.DOCX", "python-docx",
       {"# Pump Manual\n", "# Installation\n", "Mount the pump on a **level** base and *tighten* the bolts.",
        "- Open the inlet valve\n- Prime the housing\n", "1. Switch the pump on\n",
        "| Model | Flow | Power |\n| --- | --- | --- |\n| P100 | 120 | 1.5 |", "![Picture 1](media/image1.png)"},
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->text.clear();
    document::SetProjectRoot(c.root);
    auto got = document::ConvertDocument(Fixture(c.fixture, c.file));
    ASSERT_TRUE(got) << got.error().text();
    // The title drops only a lowercase ".pdf" (Guide.PDF and Manual.DOCX keep theirs), while the
    // converter is still chosen regardless of case. MatchesRegex must match the whole string, so
    // the trailing (.|\n)* lets the body run over several lines.
    EXPECT_THAT(*got, MatchesRegex("---\ntitle: " + c.title +
                                   "\nsource: document\nconverted_at: "
                                   "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})\n"
                                   "converter: " +
                                   c.label + "\n---\n\n(.|\n)*"));
    std::string body = Body(*got);
    for (const auto& part : c.body_has) EXPECT_THAT(body, HasSubstr(part));
    for (const auto& part : c.body_lacks) EXPECT_THAT(body, Not(HasSubstr(part)));
    if (c.log_has.empty()) {
      EXPECT_THAT(log_->text, Not(HasSubstr(pdf_script_log)));
    } else {
      EXPECT_THAT(log_->text, HasSubstr(c.log_has));
    }
    // Checked after every case, including the fallback ones.
    EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
  }
}

TEST_F(Convert, MarkdownGetsFrontMatterAndLosesImageSizes) {
  // The file already has its own front matter, and its image carries a size block.
  std::string path = work_.Write("notes.MD", "---\ntitle: old\n---\n![a](b.png){width=\"2in\" height=\"1in\"} x\n");
  auto got = document::ConvertDocument(path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, StartsWith("---\ntitle: notes.MD\nsource: document\nconverted_at: "));
  // The new front matter is placed before the existing one, which is kept as body text, and only
  // the size block is removed from the image line.
  EXPECT_THAT(*got, HasSubstr("\nconverter: direct\n---\n\n---\ntitle: old\n---\n![a](b.png) x\n"));
  EXPECT_THAT(log_->text, HasSubstr("Converting document to markdown: " + path + "\n"));
}

TEST_F(Convert, Failures) {
  struct Case {
    const char* name;
    std::string path;
    std::string root;
    std::string error_prefix;
    std::string error_has;
  };
  // The content is an eight-byte header followed by "rest"; the case below expects docx2md to exit
  // with status 3 and report it as encrypted.
  std::string ole = work_.Write("locked.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest");
  const Case cases[] = {
      {"unsupported type", work_.Write("notes.txt", "x"), kLib, "unsupported file type: .txt", ""},
      {"no extension", work_.Write("README", "x"), kLib, "unsupported file type: ", ""},
      {"missing Markdown file", (work_ / "gone.md").string(), kLib,
       "conversion failed: open " + (work_ / "gone.md").string() + ": no such file or directory", ""},
      {"DOCX without project root", Fixture("sample.docx", "a.docx"), "",
       "conversion failed: project root not found, please call SetProjectRoot first", ""},
      {"DOCX that is no DOCX", Fixture("corrupt.pdf", "b.docx"), kLib,
       "conversion failed: docx2md command failed: exit status 1, output: docx2md: ", "is not a DOCX file"},
      {"encrypted DOCX", ole, kLib, "conversion failed: docx2md command failed: exit status 3, output: docx2md: ",
       "is encrypted"},
      {"corrupt PDF: every converter refuses it", Fixture("corrupt.pdf", "broken.pdf"), kLib,
       "conversion failed: pandoc command failed: exit status ", "output: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    document::SetProjectRoot(c.root);
    auto got = document::ConvertDocument(c.path);
    // ASSERT stops the whole test at the first case that unexpectedly converts, so later cases are
    // skipped.
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), StartsWith(c.error_prefix));
    EXPECT_THAT(got.error().text(), HasSubstr(c.error_has));
    EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
  }
  // The corrupt PDF went through all three converters, each failure logged.
  EXPECT_THAT(log_->text, HasSubstr("pdfplumber failed, falling back to pdftotext: pdfplumber command failed: "
                                    "exit status 1, output: pdf2md: cannot parse"));
  EXPECT_THAT(log_->text,
              HasSubstr("pdftotext failed, falling back to pandoc: pdftotext command failed: exit status 1\n"));
}

// The installed pandoc cannot read PDF at all, so a stand-in plays a pandoc
// that can: it shows the label, the media path repair, the image cleanup, the
// working directory and the absolute input path.
TEST_F(Convert, PandocFallback) {
  std::string pandoc = Program("pandoc",
                               "echo \"cwd=$(pwd) last=$7\"\n"
                               "cat <<'EOF'\n![](media/media/x.png){width='1in' height=\"2in\"}\nEOF\n");
  document::SetConverterPrograms({.pandoc = pandoc});
  fs::create_directories(work_ / "drop");
  std::string pdf = Fixture("corrupt.pdf", "drop/broken.pdf");
  fs::path previous = fs::current_path();
  // The input is given relative to work_, which shows that the converter turns it into an absolute
  // path before changing directory.
  fs::current_path(work_.path());
  auto got = document::ConvertDocument("drop/broken.pdf");
  // The original directory is restored before any ASSERT can return early and leave the process in
  // work_.
  fs::current_path(previous);
  ASSERT_TRUE(got) << got.error().text();
  std::string dir = fs::canonical(work_ / "drop").string();
  // The run took place in the input's own directory, the seventh argument was the absolute input
  // path, media/media/ was collapsed to media/, the size block was removed, and the label marks
  // the fallback.
  EXPECT_THAT(*got, HasSubstr("\nconverter: pandoc (fallback)\n---\n\ncwd=" + dir + " last=" +
                              (work_.path() / "drop/broken.pdf").string() + "\n![](media/x.png)\n"));
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

// A stuck script is killed at the time bound and the chain goes on.
TEST_F(Convert, StuckScriptIsCutOffAndPdftotextTakesOver) {
  // The project root's PDF script now sleeps for 60 seconds, much longer than the time bound set
  // below.
  work_.Write("lib/pdf2md.py", "import time\ntime.sleep(60)\n");
  document::SetProjectRoot((work_ / "lib").string());
  document::SetConverterPrograms({.timeout = 500ms});
  auto start = std::chrono::steady_clock::now();
  auto got = document::ConvertDocument(Fixture("sample.pdf", "Guide.pdf"));
  // Twenty seconds is well under the script's 60-second sleep, so the cutoff must have happened.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, HasSubstr("converter: pdftotext\n"));
  // The command's kill notice and the chain's fallback message are both logged.
  EXPECT_THAT(log_->text, HasSubstr("timed out after 500ms, killed\n"));
  EXPECT_THAT(log_->text, HasSubstr("pdfplumber failed, falling back to pdftotext: pdfplumber command failed: "
                                    "timed out after 500ms, output: "));
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

// Only a single-line {width=... height=...} block with quoted values, width first, is removed, and
// each block is matched as short as possible. Unquoted values, the reverse order and blocks that
// span a line break are left unchanged.
TEST(CleanImageAttributes, Cases) {
  struct Case {
    const char* name;
    std::string input, want;
  };
  const Case cases[] = {
      {"double quotes", "![](a.png){width=\"1in\" height=\"2in\"}", "![](a.png)"},
      {"single quotes, no blank", "![](a.png){width='1in'height='2in'}", "![](a.png)"},
      {"two blocks on a line, shortest match", "![](a){width=\"1\" height=\"2\"} t ![](b){width='3' height='4'} u",
       "![](a) t ![](b) u"},
      {"a block broken over two lines stays", "![](a){width=\"1\"\nheight=\"2\"}", "![](a){width=\"1\"\nheight=\"2\"}"},
      {"other braces stay", "{width=1 height=2} {height=\"1\" width=\"2\"}", "{width=1 height=2} {height=\"1\" width=\"2\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document::cleanImageAttributes(c.input), c.want);
  }
}

TEST(CopyFile, CopiesTruncatesAndRefusesSelf) {
  fakes::TempDir dir;
  // The explicit length keeps the embedded NUL, so the copy must preserve arbitrary bytes.
  std::string data("bin\0ary\xff", 8);
  std::string src = dir.Write("src.bin", data).string();
  std::string longer = dir.Write("old.bin", std::string(100, 'x')).string();

  ASSERT_TRUE(document::CopyFile(src, (dir / "new.bin").string()));
  EXPECT_EQ(fakes::TempDir::Read(dir / "new.bin"), data);
  // Copying over a 100-byte file leaves exactly the 8 source bytes, so the destination is
  // truncated.
  ASSERT_TRUE(document::CopyFile(src, longer));
  EXPECT_EQ(fakes::TempDir::Read(longer), data);

  auto missing = document::CopyFile((dir / "none").string(), (dir / "x").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "none").string() + ": no such file or directory");
  // A missing source keeps the kNotExist kind alongside an "open <path>" message.
  EXPECT_TRUE(missing.error().Is(act::kNotExist));
  EXPECT_FALSE(document::CopyFile(src, (dir / "no/dir/x").string()));

  // The path differs in text but names the same file, and the copy is refused without truncating
  // the source.
  auto self = document::CopyFile(src, (dir / "." / "src.bin").string());
  ASSERT_FALSE(self);
  EXPECT_THAT(self.error().text(), HasSubstr("source and destination are the same file"));
  EXPECT_EQ(fakes::TempDir::Read(src), data);
}

}  // namespace
