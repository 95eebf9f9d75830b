/*
 * Converts .md, .pdf and .docx files into Markdown headed by a front-matter block, using outside
 * programs run through RunCommand. The project root and the converter settings live in
 * mutex-guarded globals: SetProjectRoot and SetConverterPrograms write them, and the converters
 * read copies. RunScript therefore needs SetProjectRoot to have been called first. A PDF goes
 * through a chain of the pdfplumber script, then pdftotext -layout, then pandoc, and a DOCX goes
 * through a Python script; each writes into a TempFile that is removed when it goes out of scope.
 * Path helpers derive extensions and titles, and CopyFile copies one file into another in 64 KiB
 * pieces.
 */
#include "document/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <re2/re2.h>

#include "act/fd.h"
#include "act/file.h"
#include "act/gofmt.h"
#include "act/log.h"
#include "document/markdown.h"

namespace document {
namespace {

namespace fs = std::filesystem;
using act::PathError;
using act::ReadFile;
using act::ToLower;

// Guards both project_root and programs_set; the accessors below return copies, so no caller holds
// it while a program runs.
std::mutex settings_mu;
std::string project_root;        // guarded by settings_mu
ConverterPrograms programs_set;  // guarded by settings_mu

// The last element of a path, as a file name (trailing slashes ignored).
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Examples: "a/b/" gives "b", "/" stays "/" because the loop keeps at least one character, and
  // "" gives ".".
  if (path.empty()) return ".";
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// From the last "." of the last path element; empty when it has none.
std::string_view Extension(std::string_view path) {
  // Scans back from the end and stops at a slash. So "dir.v2/file" gives empty, "a.tar.gz" gives
  // ".gz", and ".bashrc" gives the whole name.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

// The file name without its extension, which is removed only when written in
// lower case: Report.PDF keeps its whole name.
std::string Title(std::string_view path) {
  std::string_view name = BaseName(path);
  std::string_view ext = Extension(name);
  // "notes.md" gives "notes", while "Report.PDF" keeps its extension because ".PDF" differs from
  // its lower-case form.
  if (!ext.empty() && ext == ToLower(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

// A temporary file in the system's temporary directory, named from a pattern
// whose "*" becomes a random text; removed when the object dies.
class TempFile {
 public:
  // mkostemps replaces the six X's and keeps the given suffix length. For example, "pdf2md_*.md"
  // becomes "<tmp>/pdf2md_XXXXXX.md" with a suffix of 3. A pattern without "*" gets the X's at the
  // end. The descriptor is closed on return; the empty file stays for an outside program to write
  // into.
  static act::Result<TempFile> Create(std::string_view pattern) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return act::Fail(act::Error(fmt::format("temporary directory: {}", ec.message())));
    auto star = pattern.find('*');
    std::string prefix(pattern.substr(0, star));
    std::string suffix(star == std::string_view::npos ? "" : pattern.substr(star + 1));
    std::string name = (dir / (prefix + "XXXXXX" + suffix)).string();
    act::UniqueFd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!fd) return act::Fail(PathError("open", name, errno));
    return TempFile(std::move(name));
  }
  // The moved-from object is left with an empty path, so only one object unlinks the file.
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Outside programs get an absolute input path: it cannot be mistaken for an
// option, and it stays right when the program runs in another directory.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // When the path cannot be made absolute, it is returned unchanged.
  return ec ? path : abs.lexically_normal().string();
}

// Uses <root>/.venv/bin/python when it exists; otherwise python3 is looked up on the search path.
std::string Interpreter(const std::string& root) {
  std::string venv = root + "/.venv/bin/python";
  struct stat st {};
  if (::stat(venv.c_str(), &st) == 0) return venv;
  return "python3";
}

// Runs <root>/<script> <input> <output> and returns the Markdown it wrote.
act::Result<std::string> RunScript(const std::string& path, std::string_view pattern, std::string_view script,
                                   std::string_view failure) {
  // The temporary file is created before the root is checked; when the root is missing, the
  // destructor removes it.
  auto temp = TempFile::Create(pattern);
  if (!temp) return act::Fail(act::Errorf("failed to create temp file: {}", temp.error()));
  std::string root = ProjectRoot();
  if (root.empty()) return act::Fail(act::Error("project root not found, please call SetProjectRoot first"));
  Command command{.program = Interpreter(root),
                  .args = {root + "/" + std::string(script), AbsolutePath(path), temp->path()},
                  .dir = {},
                  .capture = true,
                  .timeout = GetConverterPrograms().timeout};
  CommandResult run = RunCommand(command);
  if (!run.ok()) {
    // The message carries the program's captured output, and the run's error is wrapped along with
    // it.
    return act::Fail(act::Error::Wrap(fmt::format("{} command failed: {}, output: {}", failure, *run.error, run.output),
                                      *run.error));
  }
  auto text = ReadFile(temp->path());
  if (!text) return act::Fail(act::Errorf("failed to read converted markdown: {}", text.error()));
  return std::move(*text);
}

// Replaces non-overlapping matches from left to right. When nothing matches, start stays 0 and the
// text is left untouched.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

}  // namespace

void SetProjectRoot(std::string directory) {
  std::lock_guard lock(settings_mu);
  project_root = std::move(directory);
}

std::string ProjectRoot() {
  std::lock_guard lock(settings_mu);
  return project_root;
}

void SetConverterPrograms(ConverterPrograms programs) {
  std::lock_guard lock(settings_mu);
  programs_set = std::move(programs);
}

ConverterPrograms GetConverterPrograms() {
  std::lock_guard lock(settings_mu);
  return programs_set;
}

// The lazy matches keep each block separate, so "![](a.png){width=\"5in\" height=\"3in\"}" becomes
// "![](a.png)".
std::string cleanImageAttributes(std::string_view text) {
  // The blank run between the two values excludes the line feed, so a block
  // broken over two lines is left alone.
  static const RE2 attributes(R"re(\{width=["'].*?["'][\t\f\r ]*height=["'].*?["']\})re");
  std::string out(text);
  RE2::GlobalReplace(&out, attributes, "");
  return out;
}

namespace internal {

act::Result<std::string> convertPDFWithPdfplumber(const std::string& path) {
  auto markdown = RunScript(path, "pdf2md_*.md", "pdf2md.py", "pdfplumber");
  if (!markdown) return markdown;
  // Form feeds are removed after the header and footer cleaning.
  std::string text = cleanHeadersAndFooters(*markdown);
  std::erase(text, '\f');
  return text;
}

// Tries the pdfplumber script first, and only when it fails runs pdftotext. pdftotext's terminal
// output is discarded because its text goes to the temporary file, which is then turned into
// Markdown.
act::Result<std::string> convertPDFWithPdftotext(const std::string& path) {
  auto scripted = convertPDFWithPdfplumber(path);
  if (scripted) return scripted;
  act::Log("pdfplumber failed, falling back to pdftotext: {}", scripted.error());

  auto temp = TempFile::Create("pdf2md_*.txt");
  if (!temp) return act::Fail(act::Errorf("failed to create temp file: {}", temp.error()));
  ConverterPrograms programs = GetConverterPrograms();
  Command command{.program = programs.pdftotext,
                  .args = {"-layout", AbsolutePath(path), temp->path()},
                  .dir = {},
                  .capture = false,
                  .timeout = programs.timeout};
  CommandResult run = RunCommand(command);
  if (!run.ok()) return act::Fail(act::Errorf("pdftotext command failed: {}", *run.error));
  auto text = ReadFile(temp->path());
  if (!text) return act::Fail(act::Errorf("failed to read converted text: {}", text.error()));
  return ConvertTextToMarkdown(*text);
}

act::Result<std::string> convertPDFWithPandoc(const std::string& path) {
  ConverterPrograms programs = GetConverterPrograms();
  std::string abs = AbsolutePath(path);
  // Runs in the PDF's own directory, so --extract-media=. puts images beside the document.
  Command command{.program = programs.pandoc,
                  .args = {"-f", "pdf", "-t", "gfm", "--wrap=none", "--extract-media=.", abs},
                  .dir = fs::path(abs).parent_path(),
                  .capture = true,
                  .timeout = programs.timeout};
  CommandResult run = RunCommand(command);
  if (!run.ok()) {
    return act::Fail(
        act::Error::Wrap(fmt::format("pandoc command failed: {}, output: {}", *run.error, run.output), *run.error));
  }
  // Image links that start with "media/media/" are shortened to "media/".
  ReplaceAll(run.output, "media/media/", "media/");
  return cleanImageAttributes(run.output);
}

act::Result<std::string> convertDOCXWithPandoc(const std::string& path) {
  auto markdown = RunScript(path, "docx2md_*.md", "docx2md.py", "docx2md");
  if (!markdown) return markdown;
  return cleanImageAttributes(*markdown);
}

}  // namespace internal

act::Result<std::string> ConvertDocument(const std::string& path) {
  act::Log("Converting document to markdown: {}", path);
  std::string ext = ToLower(Extension(path));
  act::Result<std::string> body;
  std::string_view label;
  // The extension is lowered first, so ".PDF" and ".Md" take the same branches.
  if (ext == ".md") {
    body = ReadFile(path);
    if (body) body = cleanImageAttributes(*body);
    label = "direct";
  } else if (ext == ".pdf") {
    body = internal::convertPDFWithPdftotext(path);
    // The label stays "pdftotext" also when the pdfplumber step produced the text.
    label = "pdftotext";
    if (!body) {
      act::Log("pdftotext failed, falling back to pandoc: {}", body.error());
      body = internal::convertPDFWithPandoc(path);
      label = "pandoc (fallback)";
    }
  } else if (ext == ".docx") {
    body = internal::convertDOCXWithPandoc(path);
    label = "python-docx";
  } else {
    return act::Fail(act::Error(fmt::format("unsupported file type: {}", ext)));
  }
  if (!body) return act::Fail(act::Errorf("conversion failed: {}", body.error()));

  // Floored to whole seconds so the timestamp has no fraction. Example header: title "notes",
  // source document, the time, and converter "direct", followed by the body after a blank line.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("---\ntitle: {}\nsource: document\nconverted_at: {}\nconverter: {}\n---\n\n{}", Title(path),
                     act::FormatRFC3339(now, false), label, *body);
}

std::string FileExtension(std::string_view path) { return ToLower(Extension(path)); }

std::string FileTitle(std::string_view path) { return Title(path); }

act::Status CopyFile(const std::string& source, const std::string& destination) {
  act::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return act::Fail(PathError("open", source, errno));
  // When the destination does not exist yet, stat fails and the copy goes ahead; the same-file
  // test compares device and inode.
  struct stat src {}, dst {};
  // Opening the destination empties it; when it is the source, that would
  // destroy the very bytes to be copied.
  if (::fstat(in.get(), &src) == 0 && ::stat(destination.c_str(), &dst) == 0 && src.st_dev == dst.st_dev &&
      src.st_ino == dst.st_ino) {
    return act::Fail(act::Error(fmt::format("copy {} to {}: source and destination are the same file", source,
                                            destination)));
  }
  // A new file gets mode 0666 less the process umask.
  act::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return act::Fail(PathError("open", destination, errno));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return act::Fail(PathError("read", source, errno));
    // Finishes at end of file. A failed read or write returns at once and leaves the destination
    // partly written.
    if (got == 0) return {};
    if (int err = act::WriteAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))); err != 0) {
      return act::Fail(PathError("write", destination, err));
    }
  }
}

}  // namespace document
