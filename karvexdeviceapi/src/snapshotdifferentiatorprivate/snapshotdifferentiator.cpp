/*
 * Hands each call to a privately held state object, so the header needs no more than its name; the
 * destructor stands here because unique_ptr needs the complete type to delete it.
 */
#include "snapshotdifferentiatorprivate/snapshotdifferentiator.h"

#include "snapshotdifferentiatorprivate/snapshotdifferentiatorprivate.h"

SnapshotDifferentiator::SnapshotDifferentiator(int wrapBits, int syncBit, bool resetOnGap)
    : d(new SnapshotDifferentiatorPrivate(wrapBits, syncBit, resetOnGap)) {}

SnapshotDifferentiator::~SnapshotDifferentiator() = default;

void SnapshotDifferentiator::setTrackingDisabled(bool disabled) { d->m_tracking = !disabled; }

void SnapshotDifferentiator::process(KvDataPacket& packet) { d->process(packet); }

bool SnapshotDifferentiator::isEnabled() const { return d->m_enabled; }
