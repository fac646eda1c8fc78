// The head rule on arbitrary streams.  The first input byte chooses the
// side (bit 0: response) and whether the request line ended in LF (bit 1);
// the rest is the stream, cut into whole chunks as the relay cuts a head.
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "http/head_rule.hpp"
#include "net/chunk.hpp"

namespace {

constexpr int CHUNK_MAX = 1460;

bool begins_with_name(std::string_view chunk, std::string_view lower_name)
{
    if (chunk.size() <= lower_name.size() || chunk[lower_name.size()] != ':')
        return false;
    for (size_t i = 0; i < lower_name.size(); i++) {
        char c = chunk[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
        if (c != lower_name[i])
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    auto side = (data[0] & 1) != 0 ? HEAD_RESPONSE : HEAD_REQUEST;
    bool line_start = (data[0] & 2) != 0;
    // Exactly the stream's bytes on the heap, so a read past them is caught.
    std::vector<char> bytes(data + 1, data + size);
    size_t len = bytes.size();
    const char* p = len > 0 ? bytes.data() : nullptr;

    HeadRule rule = head_rule_start(side, line_start);
    head_rule_look(rule, p, len);
    int closes = 0;
    bool begins_line = line_start;
    size_t pos = 0;
    while (pos < len && !head_rule_done(rule)) {
        size_t n = cut_chunk(p + pos, len - pos, CHUNK_MAX, true);
        FUZZ_CHECK(n > 0 && n <= len - pos);
        std::string_view chunk(p + pos, n);
        ChunkFate fate = head_rule_judge(rule, p + pos, n);
        if (fate == FATE_CLOSE_FIRST) {
            // Only an empty line that begins a line ends a head, and the
            // line goes in once.
            FUZZ_CHECK(begins_line && is_empty_line(chunk));
            FUZZ_CHECK(++closes == 1);
            FUZZ_CHECK(head_rule_done(rule));
        }
        if (fate == FATE_DROP) {
            // An empty line is never dropped, and no line that begins with
            // another name is.
            FUZZ_CHECK(!(begins_line && is_empty_line(chunk)));
            if (begins_line && chunk[0] != ' ' && chunk[0] != '\t')
                FUZZ_CHECK(begins_with_name(chunk, "connection") || begins_with_name(chunk, "keep-alive") ||
                           begins_with_name(chunk, "proxy-connection"));
        }
        begins_line = chunk.back() == '\n';
        pos += n;
    }
    FUZZ_CHECK(rule.status == 0 || (rule.status >= 100 && rule.status <= 999));
    if (side == HEAD_REQUEST)
        FUZZ_CHECK(rule.status == 0);
    return 0;
}
