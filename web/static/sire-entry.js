// Manual SIRE voucher entry. Its screen arrives with the SIRE registers
// module; until then the shell finds nothing unsaved here.
(function () {
  'use strict';
  window.QuorvaneSireEntry = window.QuorvaneSireEntry || { hasUnsavedChanges: function () { return false; } };
})();
