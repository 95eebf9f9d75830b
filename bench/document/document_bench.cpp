// Throughput of the text-to-Markdown cleanup on layout-mode text made from
// real PDFs, and its share of a whole PDF conversion.
//
//   bench/document/make_corpus.sh /tmp/vela-doc-corpus 8
//   VELA_DOC_CORPUS=/tmp/vela-doc-corpus build-bench/bench/document/document_bench
//
// The corpus directory holds corpus.txt (several MB of `pdftotext -layout`
// text) and pdf/<n>.pdf with txt/<n>.txt; the "whole conversion" benchmarks
// use the PDF with the most text, and the script path the smallest PDF of at
// least 20 pages (the pure-Python PDF parser is slow on big files).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "act/log.h"
#include "document/command.h"
#include "document/convert.h"
#include "document/markdown.h"

namespace {

namespace fs = std::filesystem;

fs::path Corpus() {
  const char* dir = std::getenv("VELA_DOC_CORPUS");
  if (dir == nullptr) throw std::runtime_error("set VELA_DOC_CORPUS (see bench/document/make_corpus.sh)");
  return dir;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The PDF whose layout text is largest.
fs::path LargestPdf() {
  fs::path best;
  std::uintmax_t best_size = 0;
  for (const auto& entry : fs::directory_iterator(Corpus() / "txt")) {
    if (entry.file_size() > best_size) {
      best_size = entry.file_size();
      best = Corpus() / "pdf" / entry.path().filename().replace_extension(".pdf");
    }
  }
  return best;
}

void SetBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["input_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_ConvertTextToMarkdown(benchmark::State& state) {
  const std::string text = Read(Corpus() / "corpus.txt");
  for (auto _ : state) benchmark::DoNotOptimize(document::ConvertTextToMarkdown(text));
  SetBytes(state, text.size());
}
BENCHMARK(BM_ConvertTextToMarkdown)->Unit(benchmark::kMillisecond);

void BM_CleanHeadersAndFooters(benchmark::State& state) {
  const std::string text = Read(Corpus() / "corpus.txt");
  for (auto _ : state) benchmark::DoNotOptimize(document::cleanHeadersAndFooters(text));
  SetBytes(state, text.size());
}
BENCHMARK(BM_CleanHeadersAndFooters)->Unit(benchmark::kMillisecond);

// --- one whole PDF through the pdftotext path --------------------------------

void BM_LargestPdf_Cleanup(benchmark::State& state) {
  fs::path pdf = LargestPdf();
  const std::string text = Read(Corpus() / "txt" / pdf.filename().replace_extension(".txt"));
  for (auto _ : state) benchmark::DoNotOptimize(document::ConvertTextToMarkdown(text));
  SetBytes(state, text.size());
  state.SetLabel(pdf.filename().string());
}
BENCHMARK(BM_LargestPdf_Cleanup)->Unit(benchmark::kMillisecond);

void BM_LargestPdf_Pdftotext(benchmark::State& state) {
  fs::path pdf = LargestPdf();
  fs::path out = fs::temp_directory_path() / "vela-bench-layout.txt";
  for (auto _ : state) {
    auto run = document::RunCommand(
        {.program = "pdftotext", .args = {"-layout", pdf.string(), out.string()}, .capture = false});
    if (!run.ok()) state.SkipWithError(run.error->text().c_str());
  }
  fs::remove(out);
  state.SetLabel(pdf.filename().string());
}
BENCHMARK(BM_LargestPdf_Pdftotext)->Unit(benchmark::kMillisecond);

// ConvertDocument without a project root: the script step fails at once and
// the result comes from pdftotext and the cleanup, as in the product's
// fall-back.
void BM_LargestPdf_ConvertDocumentViaPdftotext(benchmark::State& state) {
  fs::path pdf = LargestPdf();
  act::SetLogWriter(nullptr);
  document::SetProjectRoot("");
  for (auto _ : state) {
    auto md = document::ConvertDocument(pdf.string());
    if (!md) state.SkipWithError(md.error().text().c_str());
    benchmark::DoNotOptimize(md);
  }
  act::SetLogWriter(act::StderrSink());
  state.SetLabel(pdf.filename().string());
}
BENCHMARK(BM_LargestPdf_ConvertDocumentViaPdftotext)->Unit(benchmark::kMillisecond);

// --- the first choice: the PDF script ----------------------------------------

fs::path ScriptPdf() {
  fs::path best;
  std::uintmax_t best_size = UINTMAX_MAX;
  for (const auto& entry : fs::directory_iterator(Corpus() / "txt")) {
    if (entry.file_size() >= 60000 && entry.file_size() < best_size) {
      best_size = entry.file_size();
      best = Corpus() / "pdf" / entry.path().filename().replace_extension(".pdf");
    }
  }
  return best;
}

void BM_ScriptPdf_ConvertDocumentViaScript(benchmark::State& state) {
  fs::path pdf = ScriptPdf();
  act::SetLogWriter(nullptr);
  document::SetProjectRoot(VELA_LIB_DIR);
  for (auto _ : state) {
    auto md = document::ConvertDocument(pdf.string());
    if (!md) state.SkipWithError(md.error().text().c_str());
    benchmark::DoNotOptimize(md);
  }
  act::SetLogWriter(act::StderrSink());
  state.SetLabel(pdf.filename().string());
}
BENCHMARK(BM_ScriptPdf_ConvertDocumentViaScript)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ScriptPdf_Cleanup(benchmark::State& state) {
  fs::path pdf = ScriptPdf();
  const std::string text = Read(Corpus() / "txt" / pdf.filename().replace_extension(".txt"));
  for (auto _ : state) benchmark::DoNotOptimize(document::ConvertTextToMarkdown(text));
  SetBytes(state, text.size());
  state.SetLabel(pdf.filename().string());
}
BENCHMARK(BM_ScriptPdf_Cleanup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
