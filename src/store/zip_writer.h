// A zip archive written front to back in one pass: each member is deflated
// as its bytes arrive, so a member of any size never has to be held whole.
// Enough for the office formats (no zip64: members and archive under 4 GB).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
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
    void end();
    // Writes the directory and closes the file.
    void close();

  private:
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };
    void put(const void* data, std::size_t n);
    void deflate_some(int flush);
    [[noreturn]] void fail(const std::string& why);
    [[noreturn]] void fail_with_errno();
    void start();

    std::function<void(const std::string&)> fail_;
    std::FILE* f_ = nullptr;
    std::uint64_t written_ = 0;
    std::uint16_t dos_time_ = 0;
    std::uint16_t dos_date_ = 0;
    std::vector<Entry> entries_;
    struct Deflater;
    std::unique_ptr<Deflater> z_;
    std::vector<unsigned char> out_;
};

}  // namespace store
