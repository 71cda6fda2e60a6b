// A zip archive written front to back in one pass: each member is deflated
// as its bytes arrive, so a member of any size never has to be held whole.
// A big member is cut into pieces deflated on a few threads at once, each a
// deflate stream of its own ended on a byte boundary, which joined in order
// are one stream that unpacks to the same bytes.
// Enough for the office formats (no zip64: members and archive under 4 GB).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace store {

class ZipWriter {
  public:
    // `fail` is called with the system's reason when a write fails; it must
    // throw.
    ZipWriter(const std::filesystem::path& file, std::function<void(const std::string&)> fail);
    // Writes into an open file, which the writer owns from here (close()
    // or the destructor closes it).
    ZipWriter(std::FILE* file, std::function<void(const std::string&)> fail);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void begin(std::string name);
    void write(std::string_view bytes);
    // Bytes that `make` gives on another thread, in their place after what
    // was written before.
    void write_later(std::function<std::string()> make);
    // Waits for every piece handed on so far and writes it out.
    void settle();
    void end();
    // Writes the directory and closes the file.
    void close();

  private:
    struct Packed;
    static Packed pack(std::string in, bool last);
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };
    void put(const void* data, std::size_t n);
    void pack_pending(bool last);
    void take_oldest();
    [[noreturn]] void fail(const std::string& why);
    [[noreturn]] void fail_with_errno();
    void start();

    std::function<void(const std::string&)> fail_;
    std::FILE* f_ = nullptr;
    std::uint64_t written_ = 0;
    std::uint16_t dos_time_ = 0;
    std::uint16_t dos_date_ = 0;
    std::vector<Entry> entries_;
    std::string pending_;                      // the member's bytes not yet handed on
    std::deque<std::future<Packed>> packing_;  // in the member's order
};

}  // namespace store
