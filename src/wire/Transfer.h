#pragma once
// Whole messages on a connection. The connection side queues whole frames out and hands whole
// frames in; these put one record on it and take one record off it.

#include "Codec.h"
#include "Packet.h"

class CMessageLink {
public:
    virtual ~CMessageLink() = default;
    // Queues one whole frame to be sent; never blocks.
    virtual void SendFrame(const SharedFrame& frame) = 0;
    // The next whole frame received, or null when none is waiting.
    virtual SharedFrame TakeFrame() = 0;
};

// Direction non-zero: encode, encipher and send the record. Direction 0: take one frame and decode
// it into the record, which must be freshly constructed (a missing frame leaves kind 0). Never
// throws; failures write the codec's trace line.
void TransferPacket(CPacket& packet, CMessageLink& link, int nDirection);
void SendPacket(CMessageLink& link, const CPacket& packet);
// nMaxBodyBytes is the frame limit of the connection the frame came from: a kind 7 data length
// that no body within it could carry is a decoding failure.
void ReceivePacket(CMessageLink& link, CPacket& packet, uint32_t nMaxBodyBytes = kDefaultMaxFrameBytes);
