#include "base/log.h"

#include "base/console.h"
#include "base/paths.h"
#include "base/text.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace base {
namespace {

// Level names as the log shows them ("INFO", "WARNING"), not spdlog's.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            // Values outside the six named levels, such as off, still get a name, so the column is
            // not left blank.
            default:
                name = "INFO";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies a pattern formatter by cloning its custom flags, so each copy needs a flag
    // object of its own.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The emitting module: the source file's name without folder and extension.
class ModuleFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view file = msg.source.filename ? msg.source.filename : "";
        if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos)
            file.remove_prefix(slash + 1);
        if (const auto dot = file.find('.'); dot != std::string_view::npos) file = file.substr(0, dot);
        if (file.empty()) file = "korvana";
        dest.append(file.data(), file.data() + file.size());
        dest.push_back(':');
        const auto line = std::to_string(msg.source.line);
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ModuleFlag>(); }
};

// Every line of a message is a record of its own, with its own time, level
// and source: a reader (or a tool) that takes one line for one record never
// sees a continuation line without them. Messages quote strangers' names and
// words, so control characters reach no terminal and no file raw: they are
// written as visible escapes.
class LineSink final : public spdlog::sinks::dist_sink_mt {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        std::size_t from = 0;
        while (from <= text.size()) {
            auto end = text.find('\n', from);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(from, end - from);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const std::string shown = escape_controls(line);
            spdlog::details::log_msg part(msg);
            part.payload = spdlog::string_view_t(shown.data(), shown.size());
            spdlog::sinks::dist_sink_mt::sink_it_(part);
            from = end + 1;
        }
    }
};

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<LineSink>();
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> own;  // the sinks setup installed
    std::filesystem::path log_dir;                          // where the journal files are

    State() {
        logger = std::make_shared<spdlog::logger>("korvana", dist);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
    }
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour_level) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // Flags must be registered before set_pattern, which compiles the pattern and looks them up
    // there. %^ and %$ bound the coloured part, here the level alone.
    f->add_flag<LevelFlag>('*');
    f->add_flag<ModuleFlag>('&');
    f->set_pattern(colour_level ? "%Y-%m-%d %H:%M:%S | %^%*%$ | %& | %v"
                                : "%Y-%m-%d %H:%M:%S | %* | %& | %v");
    return f;
}

spdlog::logger& logger() {
    return *state().logger;
}

void setup_log_targets(const std::filesystem::path& log_dir) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (const auto& sink : s.own) s.dist->remove_sink(sink);
    s.own.clear();
    s.log_dir = log_dir;

    // A windowed process may have no standard error at all.
    if (has_stderr()) {
        auto err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
        err->set_formatter(make_log_formatter(true));
        err->set_level(spdlog::level::info);
        s.own.push_back(err);
    }

    // The journal is a help, not a condition: without it the process goes on,
    // saying in Russian which file it cannot keep and why (spdlog's own text is
    // English and names no reason a user can act on).
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    const auto log_file = log_dir / LOG_FILE_NAME;
    std::string why;
    if (ec) {
        why = fs_failure_reason(ec);
    } else if (std::FILE* probe = open_file(log_file, "ab")) {
        std::fclose(probe);
    } else {
        why = fs_failure_reason(errno, log_file);
    }
    if (why.empty()) {
        try {
            auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                path_text(log_file), LOG_FILE_MAX_BYTES, LOG_FILE_KEEP);
            file->set_formatter(make_log_formatter(false));
            file->set_level(spdlog::level::info);
            s.own.push_back(file);
        } catch (const spdlog::spdlog_ex&) {
            why = fs_failure_reason(errno);
        }
    }
    if (!why.empty())
        std::fprintf(stderr, "Не удалось открыть файл журнала %s: %s\n", path_text(log_file).c_str(),
                     why.c_str());
    for (const auto& sink : s.own) s.dist->add_sink(sink);
}

// The sink must not be null. It gets its formatter before it is attached, as records may arrive
// right after, and it is not entered in `own`, so a later setup leaves it in place.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(make_log_formatter(false));
    state().dist->add_sink(std::move(sink));
}

// Matches by pointer, so pass the same sink object that was added.
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    state().dist->remove_sink(sink);
}

namespace {

bool name_char(unsigned char c) {
    return std::isalnum(c) != 0 || c == '_';
}

// Whether `line` holds "@name" for one of `names` (lower-cased), as a whole username.
bool names_any(std::string_view line, const std::vector<std::string>& names) {
    for (std::size_t at = line.find('@'); at != std::string_view::npos; at = line.find('@', at + 1)) {
        std::size_t end = at + 1;
        while (end < line.size() && name_char(static_cast<unsigned char>(line[end]))) ++end;
        std::string token(line.substr(at + 1, end - at - 1));
        for (auto& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!token.empty() && std::find(names.begin(), names.end(), token) != names.end()) return true;
    }
    return false;
}

}  // namespace

std::size_t drop_log_lines_naming(const std::vector<std::string>& usernames) {
    std::vector<std::string> names;
    for (auto u : usernames) {
        if (!u.empty() && u.front() == '@') u.erase(0, 1);
        for (auto& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!u.empty()) names.push_back(std::move(u));
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (names.empty() || s.log_dir.empty()) return 0;
    s.logger->flush();
    std::size_t dropped = 0;
    std::error_code ec;
    // The current file and its rotated copies: korvana.log, korvana.1.log, …
    const auto stem = std::filesystem::path(LOG_FILE_NAME).stem().string();
    for (const auto& entry : std::filesystem::directory_iterator(s.log_dir, ec)) {
        const auto name = entry.path().filename().string();
        if (!entry.is_regular_file(ec) || name.rfind(stem, 0) != 0 || entry.path().extension() != ".log")
            continue;
        std::string kept, text;
        if (std::FILE* in = open_file(entry.path(), "rb")) {
            char buf[65536];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
            std::fclose(in);
        } else {
            continue;
        }
        std::size_t here = 0;
        for (std::size_t start = 0; start < text.size();) {
            const auto nl = text.find('\n', start);
            const auto end = nl == std::string::npos ? text.size() : nl + 1;
            const std::string_view line(text.data() + start, end - start);
            if (names_any(line, names))
                ++here;
            else
                kept.append(line);
            start = end;
        }
        if (here == 0) continue;
        // Rewritten in place, not replaced: the journal's sink keeps its file
        // open and goes on appending to it.
        if (std::FILE* out = open_file(entry.path(), "r+b")) {
            const bool ok =
                std::fwrite(kept.data(), 1, kept.size(), out) == kept.size() && std::fflush(out) == 0;
            std::fclose(out);
            if (ok) {
                std::filesystem::resize_file(entry.path(), kept.size(), ec);
                if (!ec) dropped += here;
            }
        }
    }
    return dropped;
}

}  // namespace base
