// Lets a test make every allocation of the current thread fail, to show
// what a path does when memory has run out.
#pragma once

namespace failing_allocations {

// While armed, operator new on this thread throws std::bad_alloc.
void arm(bool on);
// How many allocations failed on this thread since it was last armed.
int failures();

}  // namespace failing_allocations
