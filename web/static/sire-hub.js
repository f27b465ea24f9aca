// SIRE register screens (RCE, RVIE). They arrive with the SIRE registers
// module; until then nothing is pending or unsaved here.
(function () {
  'use strict';
  window.QuorvaneSireHub = window.QuorvaneSireHub || {
    saveDrafts: function () { return Promise.resolve(true); },
    hasUnsavedChanges: function () { return false; },
    forgetPeriodStates: function () {},
    refreshPeriodStatus: function () {},
  };
})();
