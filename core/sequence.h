// Sequences: the card's program as its users think of it. Named segments in
// memory order, each with samples per channel (values, a file or a shape), a
// repeat count, a trigger wait, the segment that follows, lead and trailing
// values and markers; read from and written to a versioned JSON file
// ("format": "kv6420-sequence", "version": 1, schema in
// kv6420-sequence.schema.json).
//
// The road from a file to the card:
//   ReadSequenceFile / ParseSequenceJson  -> Sequence      (the file's content)
//   CheckSequence / ResolveSequence       -> ResolvedSequence (every channel's codes, placed)
//   ComposeImage                          -> MemoryImage   (the chain's exact memory words)
//   Session::LoadSequence                 -> the card      (block writes, every word once)
// and back: Session::ReadSequence (through the decoder) -> Sequence.
// RenderSequence / RenderImage model what the outputs play; how the card acts
// at an end is assumed, and that assumption is kPlayAssumptions (sequence/play_model.h).
//
// Widget-free; nothing here touches a card (the Session methods in
// session.h do).
//
// Each concern has its header in core/sequence/; this one includes them all.
#ifndef KV6420_CORE_SEQUENCE_H
#define KV6420_CORE_SEQUENCE_H

#include "core/sequence/check.h"
#include "core/sequence/image.h"
#include "core/sequence/json_read.h"
#include "core/sequence/json_write.h"
#include "core/sequence/model.h"
#include "core/sequence/player.h"
#include "core/sequence/read_back.h"
#include "core/sequence/results.h"
#include "core/sequence/shapes.h"
#include "core/sequence/triggers.h"

#endif
