#pragma once

// The description readers were generated against protobuf 3.21.12 and accept any runtime of
// the 3.21 series or later; a mismatch ends the process inside protobuf with its own message.
void pv_verify_description_runtime();
