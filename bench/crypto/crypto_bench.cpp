// The primitives on the path of every signed envelope and of the unattended-password check.
#include <benchmark/benchmark.h>

#include "proto/identity.h"

namespace wayfern::proto {
namespace {

const Identity& BenchIdentity() {
  static const Identity identity = *IdentityFromSeed(Bytes(32, 0x42));
  return identity;
}

// A typical relayed message: a few hundred bytes of JSON.
Bytes Message(std::size_t size) { return Bytes(size, 'm'); }

void BM_Sign(benchmark::State& state) {
  Bytes message = Message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(BenchIdentity().Sign(message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sign)->Arg(256)->Arg(4096);

void BM_Verify(benchmark::State& state) {
  Bytes message = Message(static_cast<std::size_t>(state.range(0)));
  Bytes pub = BenchIdentity().Pub();
  Bytes signature = BenchIdentity().Sign(message);
  for (auto _ : state) benchmark::DoNotOptimize(Verify(pub, message, signature));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Verify)->Arg(256)->Arg(4096);

void BM_HMAC(benchmark::State& state) {
  Bytes key(32, 0x17);
  Bytes nonce(32, 0x01);
  Bytes message = Message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(HMAC(key, {nonce, message}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HMAC)->Arg(64)->Arg(4096);

// The unattended-password derivation: 200000 iterations, 32 bytes, 16-byte salt.
void BM_Pbkdf2(benchmark::State& state) {
  Bytes salt(16, 0x23);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pbkdf2Sha256("correct horse battery", salt, 200000, 32));
  }
}
BENCHMARK(BM_Pbkdf2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wayfern::proto
