// Micro-controller protocol: the link object and its entry points.
#pragma once

// TODO(build-order): the protocol object (serial frames, receive thread, commands) is not
// built yet. Only the protocol-version query exists; it reports "unknown" (-1) until the
// link has matched a protocol.
int MicomGetProtocolVersion(void* h);

// Protocol version of the running link (-1 while there is none or it is not yet known).
// Start-up hands it to CGlobalCurData::SetProtocolVersionSource so that the speed from
// pulses follows the link.
int micom_current_protocol_version();
