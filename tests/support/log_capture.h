// Collects a logger's lines (the default logger's unless told otherwise)
// while in scope, for tests that check what was logged.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/common/alog.h"

class LogCapture : public corvel::ILogOutput {
public:
    // Installs itself as the logger's output at the given level and saves the previous output and
    // level for the destructor to restore, so nested captures must end in reverse order of
    // creation.
    explicit LogCapture(int level = corvel::kLogDebug,
                        corvel::Logger& logger = corvel::default_logger)
        : m_logger(logger), m_saved_output(logger.m_output), m_saved_level(logger.m_level) {
        logger.m_output = this;
        logger.m_level = level;
    }
    ~LogCapture() override {
        m_logger.m_output = m_saved_output;
        m_logger.m_level = m_saved_level;
    }

    // Locks because logging threads may write while the test reads; the level argument is ignored,
    // so each line handed in is stored.
    void write_line(int, const char* begin, const char* end) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(begin, end);
    }
    int fd() const override { return -1; }
    void set_rate_limit(uint64_t) override {}
    uint64_t rate_limit() const override { return corvel::kNoRateLimit; }
    void release() override {}

    // Returns a copy taken under the lock, so callers can iterate while logging goes on.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Lines that contain `text`.
    std::vector<std::string> grep(const std::string& text) {
        std::vector<std::string> out;
        // Scans that snapshot, so lines written during the scan are not seen.
        for (auto& l : lines()) {
            if (l.find(text) != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }
    bool contains(const std::string& text) { return !grep(text).empty(); }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    corvel::Logger& m_logger;
    corvel::ILogOutput* m_saved_output;
    int m_saved_level;
};
