// Document conversion: a PDF, DOCX or Markdown file becomes one Markdown text
// with a small front matter, ready to be filed as a raw knowledge source.
//
// PDF and DOCX are not parsed here: outside converters run in a fixed order
// of preference, each only when the one before it failed:
//   PDF:  <root>/pdf2md.py  →  pdftotext -layout + ConvertTextToMarkdown  →  pandoc
//   DOCX: <root>/docx2md.py
// The scripts run under <root>/.venv/bin/python when that exists, otherwise
// under "python3" from the search path. Every outside program gets the input
// as an absolute path, runs without a shell and within a time bound (see
// command.h); temporary output files are removed on every exit.
//
// Thread-safety: SetProjectRoot and SetConverterPrograms are meant for
// start-up (and tests); conversions may run on any number of threads at once,
// each with its own temporary files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "act/error.h"
#include "document/command.h"

namespace document {

// The directory holding pdf2md.py, docx2md.py and their .venv (the configured
// lib_dir). Without it the script converters fail with "project root not
// found, please call SetProjectRoot first".
void SetProjectRoot(std::string directory);
std::string ProjectRoot();

// The outside programs besides the scripts and their time bound. The product
// keeps the defaults; tests point them elsewhere or shorten the bound.
struct ConverterPrograms {
  std::string pdftotext = "pdftotext";
  std::string pandoc = "pandoc";
  std::chrono::nanoseconds timeout = kDefaultCommandTimeout;
};
void SetConverterPrograms(ConverterPrograms programs);
ConverterPrograms GetConverterPrograms();

// The file as Markdown behind the front matter
//   ---\ntitle: <name without extension>\nsource: document\n
//   converted_at: <local RFC 3339>\nconverter: <label>\n---\n\n<body>
// with the label "direct" (.md), "pdftotext" or "pandoc (fallback)" (.pdf) or
// "python-docx" (.docx); the extension is compared in lower case. Fails with
// "unsupported file type: <ext>" or "conversion failed: <cause>".
act::Result<std::string> ConvertDocument(const std::string& path);

// The extension of the path's last element (from its last "."), in lower
// case; empty when the name has no ".".
std::string FileExtension(std::string_view path);
// The last element without its extension, which is removed only when written
// in lower case: Report.PDF keeps its whole name.
std::string FileTitle(std::string_view path);

// Copies `source` byte for byte to `destination`, created (mode 0666 before
// the umask) or emptied. Refuses to copy a file onto itself, which would
// otherwise empty it.
act::Status CopyFile(const std::string& source, const std::string& destination);

// Removes image size blocks such as {width="2in" height="1in"} (single or
// double quotes), never across a line break.
std::string cleanImageAttributes(std::string_view text);

// The single converter steps.
namespace internal {
act::Result<std::string> convertPDFWithPdftotext(const std::string& path);
act::Result<std::string> convertPDFWithPdfplumber(const std::string& path);
act::Result<std::string> convertPDFWithPandoc(const std::string& path);
act::Result<std::string> convertDOCXWithPandoc(const std::string& path);
}  // namespace internal

}  // namespace document
