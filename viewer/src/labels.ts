// Labels mixed into signatures and hashes; identical in the agent and the server.
export const ENVELOPE_LABEL = "wfenv-v1";
export const PAIRING_LABEL = "wayfern-pair-1";
export const ENROL_LABEL = "wayfern-enrol-1";
export const UNENROL_LABEL = "wayfern-unenrol-1";
export const UNATTENDED_LABEL = "wayfern-unattended-1";
