// The speaker's state, for the program's end and for tests.
#pragma once

// Frequency now sounding, 0 when silent.
unsigned speaker_frequency();
