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

void ReceivePacket(CMessageLink& link, CPacket& packet, uint32_t nMaxBodyBytes)
{
    try {
        // No frame waiting is like a receive that fell short: no record, no trace line.
        if (const SharedFrame frame = link.TakeFrame())
            DecodeFrame(frame, packet, WireCipher(), nMaxBodyBytes);
    } catch (...) {
        TraceCodecFailure();
    }
}
