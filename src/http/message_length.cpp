// Message length and the connection decisions.  Every field of a kind is
// looked at, not only the first, so a second Content-Length or
// Transfer-Encoding field can never hide behind the first.
#include "http/message_length.hpp"

#include <cstring>

#include "http/field_names.hpp"
#include "log/ascii.hpp"
#include "log/numbers.hpp"
#include "log/xmalloc.hpp"

namespace {

// The largest length read_length accepts, 9223372036854775807. One more still fits the uint64_t
// but is refused as FRAMING_CL_TOO_BIG.
constexpr uint64_t MAX_LENGTH = (uint64_t{1} << 63) - 1;

// Calls each(element) for every element of a comma-separated list, blanks
// around it removed; empty elements are passed too.
template <typename Each>
void for_each_element(std::string_view list, Each each)
{
    // The element is passed on before the test for the end, so "a,,b" gives "a", "" and "b", and
    // an empty list gives one empty element. Callers have to decide what an empty element means to
    // them.
    while (true) {
        size_t comma = list.find(',');
        each(trim_blanks(list.substr(0, comma)));
        if (comma == std::string_view::npos)
            return;
        list.remove_prefix(comma + 1);
    }
}

// The fault of the Transfer-Encoding fields taken as one list in order:
// every coding named, the last one chunked and no other.
FramingFault check_codings(const MessageHead& head)
{
    // These three live outside the callback so that they carry over from field to field: a field
    // "gzip" followed by a field "chunked" is judged just as "gzip, chunked" is.
    bool empty = false;
    int chunked = 0;
    bool last_chunked = false;
    for (size_t i = 0; i < head.field_count; i++) {
        if (head.fields[i].id != FIELD_TRANSFER_ENCODING)
            continue;
        for_each_element(head.fields[i].value, [&](std::string_view coding) {
            empty = empty || coding.empty();
            // Overwritten by each element rather than accumulated, so after the loop it speaks of
            // the last coding alone. "gzip, chunked" ends true; "chunked, gzip" ends false
            // although chunked was counted once.
            last_chunked = same_token(coding, "chunked");
            chunked += last_chunked ? 1 : 0;
        });
    }
    // Tested before the count, so "chunked, chunked, gzip" is reported as not ending in chunked
    // rather than as chunked twice.
    if (empty || !last_chunked)
        return FRAMING_TE_NOT_CHUNKED;
    return chunked > 1 ? FRAMING_TE_CHUNKED_TWICE : FRAMING_OK;
}

FramingFault read_length(std::string_view value, uint64_t* out)
{
    // Looked for first, so that "5, 5" is reported as a list and not as a value with a byte that
    // is no digit.
    if (value.find(',') != std::string_view::npos)
        return FRAMING_CL_LIST;
    // The digit count must cover the whole value, or "12a" would be read as 12. out is written
    // only when every test has passed.
    Digits digits = read_digits(value);
    if (digits.count == 0 || digits.count != value.size())
        return FRAMING_CL_NOT_DIGITS;
    if (digits.huge || digits.value > MAX_LENGTH)
        return FRAMING_CL_TOO_BIG;
    *out = digits.value;
    return FRAMING_OK;
}

// The framing the head's fields give, as the rules shared by requests and
// responses say; fault set when they are broken.
MessageLength framing_of(const MessageHead& head, BodyKind otherwise)
{
    // Zeroed, this reads as FRAMING_OK, BODY_NONE and length 0, which the branches below rely on
    // when they set only what differs.
    MessageLength result = {};
    const HeadField* length_field = nullptr;
    int lengths = 0;
    bool coded = false;
    for (size_t i = 0; i < head.field_count; i++) {
        FieldId id = head.fields[i].id;
        if (id == FIELD_CONTENT_LENGTH) {
            lengths++;
            length_field = &head.fields[i];
        }
        coded = coded || id == FIELD_TRANSFER_ENCODING;
    }
    // The order decides which fault is named: a message with both fields gets FRAMING_TE_AND_CL
    // whatever its version, and the codings are looked at only for HTTP_11 without a
    // Content-Length.
    if (coded && lengths > 0)
        result.fault = FRAMING_TE_AND_CL;
    else if (coded && head.version != HTTP_11)
        result.fault = FRAMING_TE_NOT_HTTP11;
    else if (coded)
        result.fault = check_codings(head);
    else if (lengths > 1)
        result.fault = FRAMING_CL_REPEATED;
    else if (lengths == 1)
        result.fault = read_length(length_field->value, &result.length);

    // On a fault kind stays at its zeroed BODY_NONE; request_length and response_length then set
    // the kind their side uses.
    if (result.fault != FRAMING_OK)
        result.length = 0;
    else if (coded)
        result.kind = BODY_CHUNKED;
    else if (lengths == 1)
        result.kind = BODY_LENGTH;
    else
        result.kind = otherwise;
    return result;
}

} // namespace

// A caller must look at fault before kind, because BODY_NONE stands both for a request without a
// body and for one whose framing was refused.
MessageLength request_length(const MessageHead& request)
{
    MessageLength result = framing_of(request, BODY_NONE);
    if (result.fault != FRAMING_OK)
        result.kind = BODY_NONE;
    return result;
}

MessageLength response_length(const MessageHead& response, std::string_view method)
{
    MessageLength result = {};
    int status = response.status;
    // Has to come before the 1xx range, which would otherwise take 101 for an interim answer.
    if (status == 101) {
        result.kind = BODY_SWITCH;
    } else if (status >= 100 && status < 200) {
        // These cases are settled by status and method alone. An answer to HEAD with
        // "Content-Length: 1000" gives BODY_NONE with length 0, and its framing fields are not
        // checked, so it carries no fault.
        result.kind = BODY_INTERIM;
    } else if (method == "HEAD" || status == 204 || status == 304) {
        result.kind = BODY_NONE;
    } else if (method == "CONNECT" && status >= 200 && status < 300) {
        result.kind = BODY_TUNNEL;
    } else {
        result = framing_of(response, BODY_UNTIL_CLOSE);
        if (result.fault != FRAMING_OK)
            result.kind = BODY_UNTIL_CLOSE;
    }
    return result;
}

const char* framing_fault_text(FramingFault fault)
{
    switch (fault) {
    case FRAMING_OK: return "no fault";
    case FRAMING_TE_AND_CL: return "both Transfer-Encoding and Content-Length";
    case FRAMING_TE_NOT_CHUNKED: return "last transfer coding is not chunked";
    case FRAMING_TE_CHUNKED_TWICE: return "chunked applied more than once";
    case FRAMING_TE_NOT_HTTP11: return "Transfer-Encoding in a message that is not HTTP/1.1";
    case FRAMING_CL_REPEATED: return "more than one Content-Length";
    case FRAMING_CL_LIST: return "Content-Length holds a list";
    case FRAMING_CL_NOT_DIGITS: return "Content-Length is not a decimal number";
    case FRAMING_CL_TOO_BIG: return "Content-Length too large";
    }
    return "unknown fault";
}

bool connection_names(const MessageHead& head, std::string_view token)
{
    bool named = false;
    for (size_t i = 0; i < head.field_count && !named; i++) {
        if (head.fields[i].id != FIELD_CONNECTION)
            continue;
        for_each_element(head.fields[i].value, [&](std::string_view option) {
            named = named || same_token(option, token);
        });
    }
    return named;
}

bool request_wants_keep_alive(const MessageHead& request)
{
    // Asked first, so close wins over keep-alive when both are named, in one field or in two.
    if (connection_names(request, "close"))
        return false;
    return request.version == HTTP_11 || connection_names(request, "keep-alive");
}

char* upgrade_offer(const MessageHead& request)
{
    if (!is_upgrade_request(request))
        return nullptr;
    // One byte for the NUL, then two per field for a separator. The first value needs none, so a
    // single "websocket" takes 12 bytes and uses 10.
    size_t size = 1;
    for (size_t i = 0; i < request.field_count; i++) {
        if (request.fields[i].id == FIELD_UPGRADE)
            size += request.fields[i].value.size() + 2;
    }
    auto* text = static_cast<char*>(xmalloc(size));
    size_t len = 0;
    for (size_t i = 0; i < request.field_count; i++) {
        if (request.fields[i].id != FIELD_UPGRADE)
            continue;
        std::string_view value = request.fields[i].value;
        // Tests the text written so far, not the field's position, so an empty first value leaves
        // no leading comma.
        if (len > 0) {
            memcpy(text + len, ", ", 2);
            len += 2;
        }
        memcpy(text + len, value.data(), value.size());
        len += value.size();
    }
    text[len] = '\0';
    return text;
}

bool switch_was_offered(const MessageHead& answer, const char* offered)
{
    // Must precede the loop: offered is turned into a string_view there, which is undefined for a
    // null pointer.
    if (offered == nullptr)
        return false;
    size_t named = 0;
    bool all_offered = true;
    for (size_t i = 0; i < answer.field_count; i++) {
        if (answer.fields[i].id != FIELD_UPGRADE)
            continue;
        for_each_element(answer.fields[i].value, [&](std::string_view protocol) {
            // Empty elements neither count as named nor spoil the answer, so "websocket," is
            // judged as "websocket".
            if (protocol.empty())
                return;
            named++;
            bool found = false;
            for_each_element(offered,
                             [&](std::string_view o) { found = found || same_token(o, protocol); });
            // One protocol that was not offered is enough to fail: with "websocket" offered, an
            // answer naming "websocket, other" gives false.
            all_offered = all_offered && found;
        });
    }
    // all_offered starts true, so without the count a 101 with no Upgrade field, or an empty one,
    // would pass.
    return named > 0 && all_offered;
}

bool is_upgrade_request(const MessageHead& request)
{
    return connection_names(request, "upgrade") && find_field(request, FIELD_UPGRADE) != nullptr;
}
