#include "receiver.h"

void receiver_init(receiver_t *r, queue_t *buffer) {
  r->state = eRecv_InOrder;
  r->expected = 0;
  r->highest = 0;
  r->buffer = buffer;
}

bool receiver_wantsPDU(const receiver_t *r) { return r->state != eRecv_Flushing; }

static void passInOrder(receiver_t *r, uint32_t seq, uint8_t *data, int len,
                        const receiverIO *io) {
  flag_t reply = FLAG_RR;
  if (seq == r->expected) {
    io->writeData(io->ctx, data, len);
    r->highest = seq;
    r->expected++;
  } else if (seq > r->expected) {
    buffer_start(r->buffer, r->expected);
    buffer_put(r->buffer, seq, data, len);
    r->highest = seq;
    reply = FLAG_SREJ;
    r->state = eRecv_Buffering;
  }
  io->sendReply(io->ctx, reply, r->expected);
}

static void passBuffering(receiver_t *r, uint32_t seq, uint8_t *data, int len,
                          const receiverIO *io) {
  if (seq == r->expected) {
    io->writeData(io->ctx, data, len);
    if (circular_peek(r->buffer, -1, nullptr, nullptr) != -1 &&
        static_cast<uint32_t>(circular_peek(r->buffer, -1, nullptr, nullptr)) == seq) {
      circular_dequeue(r->buffer, nullptr, nullptr);
    }
    r->expected++;
    r->state = eRecv_Flushing;
  } else if (seq < r->expected) {
    io->sendReply(io->ctx, FLAG_RR, r->expected);
  } else {
    buffer_put(r->buffer, seq, data, len);
    r->highest = seq;
  }
}

static void passFlushing(receiver_t *r, const receiverIO *io) {
  uint8_t *slotData = nullptr;
  int slotLen = 0;
  bool stoppedAtGap = false;
  for (;;) {
    int position = circular_dequeue(r->buffer, &slotData, &slotLen);
    if (position == -1) break;
    if (static_cast<uint32_t>(position) != r->expected || slotLen == -1) {
      stoppedAtGap = slotLen == -1;
      break;
    }
    io->writeData(io->ctx, slotData, slotLen);
    r->expected++;
  }
  if (r->expected < r->highest && stoppedAtGap) {
    io->sendReply(io->ctx, FLAG_SREJ, r->expected);
    io->sendReply(io->ctx, FLAG_RR, r->expected);
    r->state = eRecv_Buffering;
  } else {
    io->sendReply(io->ctx, FLAG_RR, r->expected);
    r->state = eRecv_InOrder;
  }
}

int receiver_pass(receiver_t *r, int seq, flag_t flag, uint8_t *data, int len,
                  const receiverIO *io) {
  if (r->state == eRecv_Flushing) {
    passFlushing(r, io);
    return eRecvPass_Next;
  }
  if (seq < 0) return eRecvPass_Next;
  if (flag == FLAG_EOF) return eRecvPass_EOF;
  if (r->state == eRecv_InOrder) {
    passInOrder(r, static_cast<uint32_t>(seq), data, len, io);
  } else {
    passBuffering(r, static_cast<uint32_t>(seq), data, len, io);
  }
  return eRecvPass_Next;
}
