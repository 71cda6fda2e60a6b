#include "store/zip_writer.h"

#include "base/local_time.h"
#include "base/paths.h"
#include "base/time.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

namespace store {
namespace {

constexpr int DEFLATE_LEVEL = 2;
constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();
// A member's bytes are deflated in pieces of about this size; a piece
// starts without the window of the one before, which costs a few hundred
// bytes of a megabyte.
constexpr std::size_t PIECE = std::size_t{1} << 20;

// Pieces deflated at once: the deflating is most of an XLSX export's time.
std::size_t pieces_in_flight() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores / 2, 2, 6);
}

int seek_to(std::FILE* f, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

// Writes the low byte first, as zip requires on every platform: 0x0800 becomes 00 08. Bits above
// the lowest 16 are dropped.
void le16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}

}  // namespace

struct ZipWriter::Packed {
    std::string bytes;  // raw deflate, ending on a byte boundary (or the stream's end)
    std::uint32_t crc = 0;
    std::size_t size = 0;
    bool ok = true;
};

// One piece as a deflate stream of its own: the last ends the member's
// stream, the others end with an empty stored block, so that the next
// piece's blocks follow on a byte boundary.
ZipWriter::Packed ZipWriter::pack(std::string in, bool last) {
    Packed p;
    p.size = in.size();
    p.crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
    z_stream z{};
    // Level 2: on a sheet of 100,000 leads it is both faster than level 1
    // (its matches are found with fewer lookups) and a tenth smaller; higher
    // levels cost more time than they save in size.
    if (deflateInit2(&z, DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        p.ok = false;
        return p;
    }
    p.bytes.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(p.bytes.data() + z.total_out);
        z.avail_out = static_cast<uInt>(p.bytes.size() - z.total_out);
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) {
            p.ok = false;
            break;
        }
        if (last ? rc == Z_STREAM_END : z.avail_out != 0) break;
        p.bytes.resize(p.bytes.size() * 2);
    }
    p.bytes.resize(z.total_out);
    deflateEnd(&z);
    return p;
}

ZipWriter::ZipWriter(const std::filesystem::path& file, std::function<void(const std::string&)> fail)
    : fail_(std::move(fail)) {
    f_ = base::open_file(file, "wb");
    if (!f_) fail_with_errno();
    start();
}

ZipWriter::ZipWriter(std::FILE* file, std::function<void(const std::string&)> fail)
    : fail_(std::move(fail)), f_(file) {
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
    // Pieces still packing finish before what they read goes.
    packing_.clear();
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
    pending_.clear();
}

void ZipWriter::take_oldest() {
    Packed p = packing_.front().get();
    packing_.pop_front();
    if (!p.ok) fail("ошибка сжатия zlib");
    put(p.bytes.data(), p.bytes.size());
    Entry& e = entries_.back();
    e.compressed += p.bytes.size();
    e.crc = static_cast<std::uint32_t>(crc32_combine(e.crc, p.crc, static_cast<z_off_t>(p.size)));
    e.size += p.size;
}

void ZipWriter::pack_pending(bool last) {
    // A member that fits one piece is deflated here, without a thread.
    if (last && packing_.empty()) {
        packing_.push_back(std::async(std::launch::deferred, pack, std::move(pending_), true));
    } else {
        while (packing_.size() >= pieces_in_flight()) take_oldest();
        packing_.push_back(std::async(std::launch::async, pack, std::move(pending_), last));
    }
    pending_ = std::string();
    if (last)
        while (!packing_.empty()) take_oldest();
}

void ZipWriter::write_later(std::function<std::string()> make) {
    if (!pending_.empty()) pack_pending(false);
    while (packing_.size() >= pieces_in_flight()) take_oldest();
    packing_.push_back(
        std::async(std::launch::async, [make = std::move(make)] { return pack(make(), false); }));
}

void ZipWriter::settle() {
    while (!packing_.empty()) take_oldest();
}

void ZipWriter::write(std::string_view bytes) {
    if (entries_.back().size + pending_.size() + bytes.size() > LIMIT)
        fail("файл больше 4 ГБ, такой XLSX не записать");
    if (pending_.empty() && bytes.size() >= PIECE) {
        pending_.assign(bytes);
        pack_pending(false);
        return;
    }
    pending_.append(bytes);
    if (pending_.size() >= PIECE) pack_pending(false);
}

void ZipWriter::end() {
    pack_pending(true);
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
    // Cleared first so that the destructor does not close the file again if fail_with_errno()
    // throws. fclose writes out what is still buffered, so its failure counts as a write failure.
    f_ = nullptr;
    if (std::fclose(f) != 0) fail_with_errno();
}

}  // namespace store
