#pragma once

#include "util/status.h"

// Sets a boolean control of the PCM interface of sound card "hw:<card>".
// STATUS_FAILED when the card or the control is missing.
StatusT setAlsaSwitch(int card, const char* name, bool value);

// Selects the capture input of the programmable-logic audio interface:
// microphone or line ("PCM Capture Mic Line Switch" of card 0).
StatusT setMicLineSwitch(bool value);
