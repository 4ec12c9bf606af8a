#include "wire/Transfer.h"

void SendPacket(CMessageLink& link, const CPacket& packet)
{
    try {
        // EncodeFrame has written the trace line when it gives no frame: nothing is sent.
        if (const SharedFrame frame = EncodeFrame(packet))
            link.SendFrame(frame);
    } catch (...) {
        TraceCodecFailure();
    }
}

void ReceivePacket(const SharedFrame& frame, CPacket& packet, uint32_t nMaxBodyBytes, CCipher& cipher)
{
    try {
        // No frame is like a receive that fell short: no record, no trace line.
        // What a relay only forwards (screen data, buffers) stays in the frame, not deciphered.
        if (frame)
            DecodeFrameForRouting(frame, packet, cipher, nMaxBodyBytes);
    } catch (...) {
        TraceCodecFailure();
    }
}
