// The request-line parser and the rewrite, on any line of at most 8190
// bytes, NUL-terminated.  An accepted line must have the shape the rules
// promise, and the URL written again from what was read must read the
// same; the rewritten line must never read as a proxy request again.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "http/request_line.hpp"

namespace {

constexpr size_t LINE_MAX = 8190;

bool inside(std::string_view part, const char* begin, size_t len)
{
    return part.empty() || (part.data() >= begin && part.data() + part.size() <= begin + len);
}

void check_rejected(const ParsedRequest& parsed, std::string_view text)
{
    const char* message = reject_message(parsed.verdict);
    FUZZ_CHECK(message != nullptr && message[0] != '\0');
    int status = reject_status(parsed.verdict);
    FUZZ_CHECK(status == 400 || status == 505);
    if (parsed.verdict == REJECT_NO_BLANK)
        FUZZ_CHECK(text.find(' ') == std::string_view::npos);
    FUZZ_CHECK(parsed.verdict != REJECT_BAD_PORT);
}

void check_accepted(const ParsedRequest& parsed, const char* line, size_t len)
{
    std::string_view text(line, len);
    FUZZ_CHECK(reject_message(REQUEST_OK)[0] == '\0');
    for (std::string_view part :
         {parsed.method, parsed.host, parsed.after_slash, parsed.version, parsed.line_end})
        FUZZ_CHECK(inside(part, line, len));

    // Exactly two blanks, no tab or control byte before the line end.
    std::string_view body = text.substr(0, len - parsed.line_end.size());
    FUZZ_CHECK(parsed.line_end.empty() || parsed.line_end == "\n" || parsed.line_end == "\r\n");
    size_t blanks = 0;
    for (char c : body) {
        auto u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u >= 0x20 && u != 0x7f);
        blanks += c == ' ' ? 1 : 0;
    }
    FUZZ_CHECK(blanks == 2);
    FUZZ_CHECK(is_token(parsed.method) && parsed.method.data() == line);
    FUZZ_CHECK(parsed.version.size() == 8 && parsed.version.starts_with("HTTP/1."));
    FUZZ_CHECK(!parsed.host.empty());
    FUZZ_CHECK(parsed.host.find_first_of("/?#@[] ") == std::string_view::npos);
    FUZZ_CHECK(parsed.after_slash.find('#') == std::string_view::npos);
    FUZZ_CHECK(parsed.port >= 1 && parsed.port <= 65535);
    FUZZ_CHECK(parsed.has_port || parsed.port == 80);

    // The URL written again from what was read reads the same.
    bool v6 = parsed.host.find(':') != std::string_view::npos;
    std::string again = std::string(parsed.method) + " http://" + (v6 ? "[" : "") +
                        std::string(parsed.host) + (v6 ? "]" : "") +
                        (parsed.has_port ? ":" + std::to_string(parsed.port) : "") + "/" +
                        std::string(parsed.after_slash) + " " + std::string(parsed.version);
    ParsedRequest reread = parse_request_line(again.c_str());
    FUZZ_CHECK(reread.verdict == REQUEST_OK);
    FUZZ_CHECK(reread.host == parsed.host && reread.port == parsed.port);
    FUZZ_CHECK(reread.after_slash == parsed.after_slash);

    // The rewrite: the method, " /", the path and query, the version, the
    // line end; a guard byte past the room it is promised catches an
    // overrun ASan alone would not see inside the vector.
    size_t out_len = rewritten_length(parsed);
    std::vector<char> out(out_len + 2, '\x7f');
    rewrite_request(parsed, out.data());
    FUZZ_CHECK(out[out_len] == '\0' && out[out_len + 1] == '\x7f');
    std::string_view rewritten(out.data(), out_len);
    FUZZ_CHECK(rewritten == std::string(parsed.method) + " /" + std::string(parsed.after_slash) +
                                " " + std::string(parsed.version) + std::string(parsed.line_end));
    FUZZ_CHECK(parse_request_line(out.data()).verdict == REJECT_NO_SCHEME);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the line and its NUL on the heap, so a read past the NUL is
    // caught.
    std::vector<char> line = fuzz_line(data, size, LINE_MAX);
    size_t len = strlen(line.data());
    ParsedRequest parsed = parse_request_line(line.data());
    if (parsed.verdict == REQUEST_OK)
        check_accepted(parsed, line.data(), len);
    else
        check_rejected(parsed, std::string_view(line.data(), len));
    return 0;
}
