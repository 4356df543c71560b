// The engine's start-up and shutdown: every layer, the index layer last.
#pragma once

namespace zorva {

// The program's first call: the support layer's start-up, then the command layer's, and
// registers the shutdown (every open area closed, then the support layer's part) to run at
// the normal end of the program and at a halt by the error policy. SIGXFSZ still at its
// default is ignored, so a write past the file-size limit is status 101 and not the end of
// the process. Later calls do nothing:
// they would empty the work-area table under open tables.
void StartEngine();

// The shutdown StartEngine registers: ShutdownAreas, then ShutdownSupportLayer.
void ShutdownEngine();

}  // namespace zorva
