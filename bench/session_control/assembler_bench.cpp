// Joining a control message that the stack hands over in pieces: the cost per byte must not grow
// with the message (each byte is looked at once), whatever the size of the pieces. The fitted
// complexity of each family reads O(N) when that holds.
#include <benchmark/benchmark.h>

#include <string>

#include "session/message_assembler.h"

namespace {

using namespace wayfern;

// A "clip" message of `bytes` bytes whose text holds escapes, braces and multi-byte characters.
std::string ClipMessage(std::size_t bytes) {
  const std::string head = R"({"t":"clip","s":")";
  const std::string tail = R"("})";
  const std::string pattern = R"(ab{c}[d]\"e\\é€😀 )";
  std::string text = head;
  while (text.size() + pattern.size() + tail.size() <= bytes) text += pattern;
  text.append(bytes - text.size() - tail.size(), 'x');
  return text + tail;
}

void BM_AssembleInPieces(benchmark::State& state, std::size_t piece) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string message = ClipMessage(bytes);
  const util::ByteView all = util::AsBytes(message);
  host::MessageAssembler assembler(262144);
  for (auto _ : state) {
    std::optional<util::Json> object;
    for (std::size_t at = 0; at < all.size(); at += piece) {
      object = assembler.Add(all.subspan(at, std::min(piece, all.size() - at)));
    }
    if (!object) state.SkipWithError("the pieces did not give the message");
    benchmark::DoNotOptimize(object);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetComplexityN(state.range(0));
}

// Doubling message sizes up to the largest message the agent takes.
void Sizes(benchmark::internal::Benchmark* family) {
  for (std::int64_t bytes = 15000; bytes <= 240000; bytes *= 2) family->Arg(bytes);
  family->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_AssembleInPieces, pieces_of_1, 1)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_AssembleInPieces, pieces_of_64, 64)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_AssembleInPieces, whole, 262144)->Apply(Sizes);

}  // namespace
