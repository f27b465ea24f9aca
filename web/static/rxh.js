// Fee receipts (RxH). The screen arrives with its module; the view shows
// that it is not available yet.
(function () {
  'use strict';
})();
