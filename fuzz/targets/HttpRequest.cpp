// The admin endpoint's request reader with arbitrary bytes, fed whole and in pieces:
//   - it never keeps more than its limit, and once it has decided (complete, too large,
//     malformed) more bytes change nothing;
//   - the pieces decide as the whole does, with the same method and path: where a read of the
//     socket happens to split the request does not matter;
//   - a complete request has a method of capitals and a path that starts with "/" and holds no "?".
//
// Input: the first byte is the size of the pieces (1 to 256), the rest is what the client sends.

#include "host/admin/HttpRequest.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void Check(bool bHolds)
{
    if (!bHolds)
        std::abort();
}

// Small, so that inputs reach it: the endpoint's own limit is 8192.
constexpr size_t kMaxBytes = 512;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize == 0)
        return 0;
    const size_t nPiece = static_cast<size_t>(pData[0]) + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(pData + 1), nSize - 1);

    CHttpRequest whole(kMaxBytes);
    const CHttpRequest::State wholeState = whole.Feed(bytes);
    Check(whole.GetState() == wholeState);
    Check(whole.Feed("GET / HTTP/1.1\r\n\r\n") == wholeState || wholeState == CHttpRequest::State::NeedMore);

    CHttpRequest pieces(kMaxBytes);
    CHttpRequest::State piecesState = CHttpRequest::State::NeedMore;
    for (size_t nAt = 0; nAt < bytes.size(); nAt += nPiece) {
        const CHttpRequest::State before = pieces.GetState();
        piecesState = pieces.Feed(bytes.substr(nAt, nPiece));
        Check(before == CHttpRequest::State::NeedMore || piecesState == before);
    }
    Check(piecesState == wholeState);
    if (wholeState == CHttpRequest::State::Complete) {
        Check(pieces.Method() == whole.Method() && pieces.Path() == whole.Path());
        Check(!whole.Method().empty() && !whole.Path().empty() && whole.Path().front() == '/');
        Check(whole.Path().find('?') == std::string::npos);
        for (const char c : whole.Method())
            Check(c >= 'A' && c <= 'Z');
    }
    return 0;
}
