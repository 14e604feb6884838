// Task cards and the one HTML escaper of the pages. Every text from the backend, the shell or the user
// that goes into markup passes through escHtml.
function escHtml(value) {
  return String(value == null ? '' : value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}
