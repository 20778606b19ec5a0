// Cost of the conversions done for every stored and displayed time stamp.
#include <benchmark/benchmark.h>

#include "server/util/AnsiCodec.h"
#include "server/util/DateTime.h"

// One pass converts a fixed time to a DB stamp and back, and the result goes to DoNotOptimize.
static void BM_DBStampRoundTrip(benchmark::State& state) {
  TDateTime t = EncodeDateTime(2026, 12, 12, 15, 30, 45, 123);
  for (auto _ : state) {
    int64_t s = DateTimeToDBStamp(t);
    benchmark::DoNotOptimize(DBStampToDateTime(s));
  }
}
BENCHMARK(BM_DBStampRoundTrip);

static void BM_AnsiEncode(benchmark::State& state) {
  // The text holds non-ASCII characters (a dash and umlauts) and is repeated 20 times.
  QString text = QString::fromUtf8("NV5200 ALARM RDS PI lost on 98.50 MHz – Grüße\r\n").repeated(20);
  for (auto _ : state) benchmark::DoNotOptimize(Ansi::Encode(text));
  // text.size() counts UTF-16 units, not encoded bytes.
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_AnsiEncode);

BENCHMARK_MAIN();
