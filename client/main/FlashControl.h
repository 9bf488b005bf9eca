#pragma once
class QWidget;

namespace kastelo
{

// Draws the eye to a control: three times it becomes the focused control, is repainted, and after
// 30 ms loses the focus again (repainted and another 30 ms between the times); then the control
// focused before gets the focus back.
void FlashControl(QWidget* Control);

} // namespace kastelo
