#include "common/tarUtils/gzipWriter.hpp"

#include <pthread.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace kolv::tarutils {

namespace {

// Deflate looks back at most this far, so a longer dictionary would not change a byte.
constexpr std::size_t kWindowSize = std::size_t{32} * 1024;
// Raw deflate (negative window bits): the member's header and trailer are framed here, once, around
// the blocks.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// Magic, method deflate, no flags, no time, no extra flags (the default level), operating system
// 255, "unknown", so the machine that packs leaves no trace.
constexpr std::array<unsigned char, 10> kHeader{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
// Room for a block that does not compress: stored blocks cost 5 bytes in 64 KiB, the flush marker
// at most a few more.
constexpr std::size_t kOutputCapacity = kGzipBlockSize + kGzipBlockSize / 16 + 256;

std::string zlibMessage(const z_stream& stream, int code) {
  return stream.msg != nullptr ? stream.msg : fmt::format("error {}", code);
}

// One block of input and what became of it. The buffers are allocated once and reused; they are
// left uninitialised so that a block's pages count only once they are used.
struct Block {
  std::unique_ptr<unsigned char[]> input = std::make_unique_for_overwrite<unsigned char[]>(kGzipBlockSize);
  std::size_t inputSize = 0;
  // The input just before this block, up to kWindowSize bytes.
  std::unique_ptr<unsigned char[]> dictionary = std::make_unique_for_overwrite<unsigned char[]>(kWindowSize);
  std::size_t dictionarySize = 0;
  bool last = false;

  // Deflate's output starts after room for the member's header, which goes out with the first block.
  std::unique_ptr<unsigned char[]> output =
      std::make_unique_for_overwrite<unsigned char[]>(kHeader.size() + kOutputCapacity);
  std::size_t outputSize = 0;  // deflate's bytes, after the room
  uLong crc = 0;
  std::optional<Error> error;
  bool done = false;  // guarded by Pool::mutex
};

// One raw deflate stream, reset for every block, so that a block's bytes depend only on the block
// and its dictionary.
class Deflater {
 public:
  Deflater() {
    initCode_ =
        deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (initCode_ == Z_OK) deflateEnd(&stream_);
  }

  // Every block but the last ends on a byte boundary (a sync flush), so the next block's bits can
  // simply follow; the last one ends the deflate stream.
  Status compress(Block& block) {
    if (initCode_ != Z_OK) return failf("gzip: start compressor: {}", zlibMessage(stream_, initCode_));
    if (const int rc = deflateReset(&stream_); rc != Z_OK) return failf("gzip: reset: {}", zlibMessage(stream_, rc));
    if (block.dictionarySize > 0) {
      const int rc = deflateSetDictionary(&stream_, block.dictionary.get(), static_cast<uInt>(block.dictionarySize));
      if (rc != Z_OK) return failf("gzip: set dictionary: {}", zlibMessage(stream_, rc));
    }
    stream_.next_in = block.input.get();
    stream_.avail_in = static_cast<uInt>(block.inputSize);
    stream_.next_out = block.output.get() + kHeader.size();
    stream_.avail_out = static_cast<uInt>(kOutputCapacity);
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    const int rc = deflate(&stream_, flush);
    block.outputSize = kOutputCapacity - stream_.avail_out;
    const bool complete = block.last ? rc == Z_STREAM_END : (rc == Z_OK && stream_.avail_out != 0);
    // The capacity exceeds deflate's worst case, so an incomplete block means zlib failed.
    if (!complete) return failf("gzip: compress: {}", zlibMessage(stream_, rc));
    block.crc = crc32(0, block.input.get(), static_cast<uInt>(block.inputSize));
    return {};
  }

 private:
  z_stream stream_{};
  int initCode_ = Z_OK;
};

// Blocks every signal while it lives, so that threads started meanwhile leave signals to the threads
// that wait for them and look at what arrived.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

}  // namespace

// The blocks form a ring: block number k lives in blocks[k % blocks.size()]. Blocks before `filling`
// have been handed over; the caller fills block `filling`, workers take them in order from
// `nextTake`, and the caller emits them in order from `nextEmit`, which is what keeps the output
// independent of which worker finishes first.
struct GzipWriter::Pool {
  explicit Pool(unsigned workers) : blocks(std::size_t{2} * workers + 1) {}

  Block& current() { return blocks[filling % blocks.size()]; }

  // Compresses handed-over blocks until the writer goes.
  void work(const std::stop_token& stop) {
    Deflater deflater;
    for (;;) {
      std::uint64_t number = 0;
      {
        std::unique_lock lock(mutex);
        if (!workReady.wait(lock, stop, [&] { return nextTake < filling; }) || stop.stop_requested()) return;
        number = nextTake++;
      }
      Block& block = blocks[number % blocks.size()];
      Status compressed = deflater.compress(block);
      {
        const std::lock_guard lock(mutex);
        if (!compressed) block.error = std::move(compressed).error();
        block.done = true;
      }
      blockDone.notify_one();  // the caller is the only one waiting
    }
  }

  std::vector<Block> blocks;
  std::uint64_t filling = 0;   // written by the caller under `mutex`
  std::uint64_t nextTake = 0;  // guarded by `mutex`
  std::uint64_t nextEmit = 0;  // the caller's own
  std::mutex mutex;
  std::condition_variable_any workReady;
  std::condition_variable blockDone;

  // The caller's own: the running CRC-32 and length of what has been emitted.
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t length = 0;

  // Set when there is one worker: the caller compresses each block as it hands it over.
  std::optional<Deflater> inlineDeflater;
  // Last, so that the threads are stopped and joined before anything they use goes.
  std::vector<std::jthread> threads;
};

Result<std::unique_ptr<GzipWriter>> GzipWriter::open(std::vector<Sink*> sinks, unsigned workers) {
  if (workers < 1 || workers > kMaxGzipWorkers) {
    return failf("gzip: {} workers asked for, want 1 to {}", workers, kMaxGzipWorkers);
  }
  auto writer = std::make_unique<GzipWriter>(Key(), std::move(sinks));
  writer->pool_ = std::make_unique<Pool>(workers);
  Pool& pool = *writer->pool_;
  if (workers == 1) {
    pool.inlineDeflater.emplace();
    return writer;
  }
  const SignalsBlocked blocked;
  try {
    pool.threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      pool.threads.emplace_back([&pool](const std::stop_token& stop) { pool.work(stop); });
    }
  } catch (const std::system_error& e) {
    return fail(Error::system("create thread", e.code().value()));  // those already started are joined
  }
  return writer;
}

GzipWriter::GzipWriter(Key, std::vector<Sink*> sinks) : sinks_(std::move(sinks)) {}

GzipWriter::~GzipWriter() = default;

Status GzipWriter::write(std::string_view data) {
  if (error_) return fail(*error_);
  if (finished_) return failf("gzip: write after finish");
  while (!data.empty()) {
    Block& block = pool_->current();
    // A full block is handed over only now that more input follows, since the last block is
    // compressed differently.
    if (block.inputSize == kGzipBlockSize) {
      TRY(handOver(false));
      continue;
    }
    const std::size_t n = std::min(data.size(), kGzipBlockSize - block.inputSize);
    std::memcpy(block.input.get() + block.inputSize, data.data(), n);
    block.inputSize += n;
    data.remove_prefix(n);
  }
  return {};
}

Status GzipWriter::finish() {
  if (error_) return fail(*error_);
  if (finished_) return {};
  TRY(handOver(true));
  while (pool_->nextEmit < pool_->filling) TRY(emitReady(true));
  std::array<unsigned char, 8> trailer{};
  const auto crc = static_cast<std::uint32_t>(pool_->crc);
  const auto length = static_cast<std::uint32_t>(pool_->length);  // the length modulo 2^32, as gzip defines it
  for (std::size_t i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  TRY(emit(std::string_view(reinterpret_cast<const char*>(trailer.data()), trailer.size())));
  finished_ = true;
  return {};
}

// Hands the current block to the workers (or compresses it here), emits what is ready, and readies
// the next block, with the end of this one as its dictionary, once its place in the ring is free.
Status GzipWriter::handOver(bool last) {
  Pool& pool = *pool_;
  Block& block = pool.current();
  block.last = last;
  block.done = false;
  block.error.reset();
  block.outputSize = 0;
  if (pool.inlineDeflater) {
    if (auto compressed = pool.inlineDeflater->compress(block); !compressed) block.error = compressed.error();
    block.done = true;
    ++pool.filling;
  } else {
    {
      const std::lock_guard lock(pool.mutex);
      ++pool.filling;
    }
    pool.workReady.notify_one();
  }
  if (last) return {};

  TRY(emitReady(false));
  while (pool.filling - pool.nextEmit >= pool.blocks.size()) TRY(emitReady(true));
  // The block just handed over keeps its input until its own place comes round again, blocks.size()
  // hand-overs from now; workers only read it. Every block before the last is full, and so longer
  // than the window.
  Block& next = pool.current();
  next.inputSize = 0;
  std::memcpy(next.dictionary.get(), block.input.get() + kGzipBlockSize - kWindowSize, kWindowSize);
  next.dictionarySize = kWindowSize;
  return {};
}

// Emits finished blocks in order. With `wait`, waits for the oldest block first, so that at least
// one is emitted when any is in flight.
Status GzipWriter::emitReady(bool wait) {
  Pool& pool = *pool_;
  while (pool.nextEmit < pool.filling) {
    Block& block = pool.blocks[pool.nextEmit % pool.blocks.size()];
    if (!pool.inlineDeflater) {
      std::unique_lock lock(pool.mutex);
      if (!block.done && !wait) return {};
      pool.blockDone.wait(lock, [&] { return block.done; });
    }
    wait = false;
    if (block.error) return stop(*block.error);
    const char* output = reinterpret_cast<const char*>(block.output.get());
    std::size_t size = block.outputSize;
    if (pool.nextEmit == 0) {
      std::memcpy(block.output.get(), kHeader.data(), kHeader.size());
      size += kHeader.size();
    } else {
      output += kHeader.size();
    }
    TRY(emit(std::string_view(output, size)));
    pool.crc = crc32_combine(pool.crc, block.crc, static_cast<z_off_t>(block.inputSize));
    pool.length += block.inputSize;
    ++pool.nextEmit;
  }
  return {};
}

Status GzipWriter::emit(std::string_view chunk) {
  for (Sink* sink : sinks_) {
    if (auto written = sink->write(chunk); !written) return stop(std::move(written).error());
  }
  return {};
}

Status GzipWriter::stop(Error error) {
  error_ = error;
  return fail(std::move(error));
}

}  // namespace kolv::tarutils
