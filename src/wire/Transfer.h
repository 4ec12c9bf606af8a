#pragma once
// Whole messages on a connection. The connection side queues whole frames out and hands whole
// frames in; these put one record on it and make one record of a frame that came in.

#include "Codec.h"
#include "Packet.h"

class CMessageLink {
public:
    virtual ~CMessageLink() = default;
    // Queues one whole frame to be sent; never blocks.
    virtual void SendFrame(const SharedFrame& frame) = 0;
};

// SendPacket encodes, enciphers and sends the record; ReceivePacket deciphers and decodes one
// frame that came in into the record as a relay reads it (DecodeFrameForRouting: the runs it only
// forwards stay in the frame), which must be freshly constructed (a null frame leaves kind 0).
// Neither throws; failures write the codec's trace line.
void SendPacket(CMessageLink& link, const CPacket& packet);
// nMaxBodyBytes is the frame limit of the connection the frame came from: a kind 7 data length
// that no body within it could carry is a decoding failure. The cipher is the receiving thread's.
void ReceivePacket(const SharedFrame& frame, CPacket& packet, uint32_t nMaxBodyBytes = kDefaultMaxFrameBytes,
                   CCipher& cipher = WireCipher());
