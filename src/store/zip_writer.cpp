#include "store/zip_writer.h"

#include "base/local_time.h"
#include "base/paths.h"
#include "base/time.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <system_error>

namespace store {
namespace {

constexpr std::size_t OUT_CHUNK = std::size_t{1} << 18;
constexpr int DEFLATE_LEVEL = 2;
constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();

int seek_to(std::FILE* f, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

void le16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}

}  // namespace

struct ZipWriter::Deflater {
    z_stream z{};
    bool open = false;
    ~Deflater() {
        if (open) deflateEnd(&z);
    }
};

ZipWriter::ZipWriter(const std::filesystem::path& file, std::function<void(const std::string&)> fail)
    : fail_(std::move(fail)), z_(std::make_unique<Deflater>()), out_(OUT_CHUNK) {
    f_ = base::open_file(file, "wb");
    if (!f_) fail_with_errno();
    start();
}

ZipWriter::ZipWriter(std::FILE* file, std::function<void(const std::string&)> fail)
    : fail_(std::move(fail)), f_(file), z_(std::make_unique<Deflater>()), out_(OUT_CHUNK) {
    if (!f_) fail_with_errno();
    start();
}

void ZipWriter::start() {
    std::setvbuf(f_, nullptr, _IOFBF, std::size_t{1} << 20);
    const std::time_t t = std::chrono::system_clock::to_time_t(base::now());
    const std::tm tm = base::local_tm(t);
    const int year = tm.tm_year + 1900 < 1980 ? 1980 : tm.tm_year + 1900;
    dos_time_ = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    dos_date_ = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

ZipWriter::~ZipWriter() {
    if (f_) std::fclose(f_);
}

void ZipWriter::fail(const std::string& why) {
    fail_(why);
    std::abort();  // `fail_` throws; never reached
}

void ZipWriter::fail_with_errno() {
    fail(base::fs_failure_reason(errno));
}

void ZipWriter::put(const void* data, std::size_t n) {
    if (n != 0 && std::fwrite(data, 1, n, f_) != n) fail_with_errno();
    written_ += n;
}

void ZipWriter::begin(std::string name) {
    Entry e;
    e.name = std::move(name);
    e.offset = written_;
    e.crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    // Sizes and checksum are filled in by end(), when they are known.
    std::string h;
    le32(h, 0x04034b50);
    le16(h, 20);
    le16(h, 0x0800);  // names are UTF-8
    le16(h, 8);       // deflate
    le16(h, dos_time_);
    le16(h, dos_date_);
    le32(h, 0);
    le32(h, 0);
    le32(h, 0);
    le16(h, static_cast<std::uint32_t>(e.name.size()));
    le16(h, 0);
    h += e.name;
    put(h.data(), h.size());
    entries_.push_back(std::move(e));
    // Level 2: on a sheet of 100,000 leads it is both faster than level 1
    // (its matches are found with fewer lookups) and a tenth smaller; higher
    // levels cost more time than they save in size.
    if (deflateInit2(&z_->z, DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("ошибка сжатия zlib");
    z_->open = true;
}

void ZipWriter::deflate_some(int flush) {
    z_stream& z = z_->z;
    for (;;) {
        z.next_out = out_.data();
        z.avail_out = static_cast<uInt>(out_.size());
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) fail("ошибка сжатия zlib");
        const std::size_t n = out_.size() - z.avail_out;
        put(out_.data(), n);
        entries_.back().compressed += n;
        if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) break;
    }
}

void ZipWriter::write(std::string_view bytes) {
    Entry& e = entries_.back();
    while (!bytes.empty()) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
        const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
        e.crc = static_cast<std::uint32_t>(crc32(e.crc, p, n));
        e.size += n;
        z_->z.next_in = const_cast<Bytef*>(p);
        z_->z.avail_in = n;
        deflate_some(Z_NO_FLUSH);
        bytes.remove_prefix(n);
    }
}

void ZipWriter::end() {
    z_->z.next_in = nullptr;
    z_->z.avail_in = 0;
    deflate_some(Z_FINISH);
    deflateEnd(&z_->z);
    z_->open = false;
    z_->z = z_stream{};
    const Entry& e = entries_.back();
    if (e.size > LIMIT || e.compressed > LIMIT || written_ > LIMIT)
        fail("файл больше 4 ГБ, такой XLSX не записать");
    std::string fix;
    le32(fix, e.crc);
    le32(fix, static_cast<std::uint32_t>(e.compressed));
    le32(fix, static_cast<std::uint32_t>(e.size));
    const auto here = written_;
    if (std::fflush(f_) != 0 || seek_to(f_, e.offset + 14) != 0) fail_with_errno();
    if (std::fwrite(fix.data(), 1, fix.size(), f_) != fix.size()) fail_with_errno();
    if (seek_to(f_, here) != 0) fail_with_errno();
}

void ZipWriter::close() {
    const std::uint64_t start = written_;
    std::string d;
    for (const Entry& e : entries_) {
        le32(d, 0x02014b50);
        le16(d, 20);
        le16(d, 20);
        le16(d, 0x0800);
        le16(d, 8);
        le16(d, dos_time_);
        le16(d, dos_date_);
        le32(d, e.crc);
        le32(d, static_cast<std::uint32_t>(e.compressed));
        le32(d, static_cast<std::uint32_t>(e.size));
        le16(d, static_cast<std::uint32_t>(e.name.size()));
        le16(d, 0);
        le16(d, 0);
        le16(d, 0);
        le16(d, 0);
        le32(d, 0);
        le32(d, static_cast<std::uint32_t>(e.offset));
        d += e.name;
    }
    const auto directory_size = static_cast<std::uint32_t>(d.size());
    le32(d, 0x06054b50);
    le16(d, 0);
    le16(d, 0);
    le16(d, static_cast<std::uint32_t>(entries_.size()));
    le16(d, static_cast<std::uint32_t>(entries_.size()));
    le32(d, directory_size);
    le32(d, static_cast<std::uint32_t>(start));
    le16(d, 0);
    put(d.data(), d.size());
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) fail_with_errno();
}

}  // namespace store
