// Manual voucher dialog of the register drafts: a three-step form built from
// the server's schema, mirroring its conditions, validated by the server
// before the voucher is added. It keeps no draft state: the register screen
// gives it its context and applies the result.
(function () {
  'use strict';

  var GROUPS = ['document', 'party', 'reference', 'range', 'currency', 'amount', 'extra_amount', 'total', 'special'];
  // Positions that differ between the books.
  var POS = {
    RCE: { currency: 26, rate: 27, docType: 12, docNumber: 13, docName: 14, total: 25, igv: 16, rangeEnd: 11, discounts: [] },
    RVIE: { currency: 27, rate: 28, docType: 11, docNumber: 12, docName: 13, total: 26, igv: 17, rangeEnd: 10, discounts: [16, 18] },
  };

  // The fields of the schema, in their groups, and the free fields added on demand.
  function renderingPart(d) {
    var st = d.st, $ = d.$, form = d.form, pos = d.pos, control = d.control, value = d.value;

    function fieldBox(f) {
      var el = window.QuorvaneKit.el;
      var id = 'sireEntryField' + f.number;
      var input;
      if (f.kind === 'select') {
        input = el('select', { id: id, class: 'input' }, el('option', { value: '', text: 'Seleccionar' }),
          (f.options || []).map(function (o) { return el('option', { value: o.value, text: o.value + ' · ' + o.label }); }));
        var hasOpt = function (v) { return (f.options || []).some(function (o) { return o.value === v; }); };
        if (f.group === 'party' && f.number === pos().docType && hasOpt('6')) input.value = '6';
        else if (f.group === 'currency' && f.number === pos().currency && hasOpt('PEN')) input.value = 'PEN';
        else input.value = '';
      } else {
        input = el('input', {
          id: id, class: 'input', type: f.kind === 'date' ? 'date' : 'text', maxlength: f.max || null, autocomplete: 'off',
          inputmode: f.kind === 'amount' || f.kind === 'rate' || f.kind === 'year' ? 'decimal' : null,
        });
        if (f.kind === 'amount') input.value = '0.00';
      }
      return el('div', { class: 'sire-entry-field' + (f.label === 'Nombre o razón social' ? ' span-all' : ''), dataset: { field: String(f.number) } },
        el('label', { class: 'field-label', for: id }, f.label, el('span', { class: 'req-mark', text: ' *' })),
        input,
        el('p', { id: id + 'Error', class: 'field-error small' }));
    }

    function renderFields() {
      form.querySelectorAll('[data-group]').forEach(function (g) { g.textContent = ''; });
      st.freeShown = 0;
      st.schema.forEach(function (f) {
        if (f.group === 'free' || GROUPS.indexOf(f.group) < 0) return;
        var g = form.querySelector('[data-group="' + f.group + '"]');
        if (g) g.appendChild(fieldBox(f));
      });
      form.querySelectorAll('details').forEach(function (det) { det.open = false; });
      $('btnSireEntryFree').disabled = !freeFields().length;
    }
    function freeFields() { return st.schema.filter(function (f) { return f.group === 'free'; }); }

    function addFreeField() {
      var next = freeFields().filter(function (f) { return !control(f.number); })[0];
      if (!next) return;
      form.querySelector('[data-group="free"]').appendChild(fieldBox(next));
      st.freeShown++;
      control(next.number).focus();
      $('btnSireEntryFree').disabled = freeFields().every(function (f) { return !!control(f.number); });
      d.afterInput();
    }
    return { fieldBox: fieldBox, renderFields: renderFields, freeFields: freeFields, addFreeField: addFreeField };
  }

  // Which fields apply and are required for the chosen type, and the balance of the amounts.
  function conditionsPart(d) {
    var st = d.st, $ = d.$, form = d.form, pos = d.pos, control = d.control, value = d.value, typeCode = d.typeCode;

    function applies(f) {
      if (!f.when) return true;
      var t = typeCode();
      if (f.when === 'note') return t === '07' || t === '08';
      if (f.when === 'customs') return t === '50' || t === '52';
      if (f.when === 'foreign') return value(pos().currency) !== 'PEN';
      return true;
    }
    function required(f) {
      var p = pos(), t = typeCode();
      if (f.number === 6) return t === '14' || (st.book === 'RCE' && (t === '50' || t === '52'));
      if (!f.required) return false;
      if ((f.number === p.docNumber || f.number === p.docName) && value(p.docType) === '0') return false;
      return true;
    }

    function applyConditions() {
      var t = typeCode();
      st.schema.forEach(function (f) {
        var c = control(f.number);
        if (!c) return;
        var box = c.closest('.sire-entry-field');
        var shown = applies(f);
        box.hidden = !shown;
        if (!st.busy) c.disabled = !shown;
        var req = shown && required(f);
        c.required = req;
        box.classList.toggle('is-required', req);
      });
      var note = t === '07' || t === '08';
      form.querySelector('[data-section="reference"]').hidden = !note;
      form.querySelector('[data-section="range"]').hidden = t !== '12';
      if (t !== '12') { var end = control(pos().rangeEnd); if (end) end.value = ''; }
      $('btnSireEntryIgv').hidden = t === '07';
      $('sireEntryCreditHelp').hidden = t !== '07';
      renderBalance();
    }

    function num(text) {
      var read = window.QuorvaneKit.readAmount(text, 'Importe');
      return read.error ? NaN : read.value;
    }
    function amountSum() {
      var sum = 0, p = pos();
      st.schema.forEach(function (f) {
        if (f.group !== 'amount' && f.group !== 'extra_amount') return;
        var c = control(f.number);
        if (!c || c.closest('.sire-entry-field').hidden) return;
        var v = num(c.value);
        sum += p.discounts.indexOf(f.number) >= 0 ? -v : v;
      });
      return Math.round(sum * 100) / 100;
    }
    function renderBalance() {
      var line = $('sireEntryBalance');
      var sum = amountSum(), total = num(value(pos().total));
      line.classList.remove('warn');
      if (!isFinite(sum) || !isFinite(total)) { line.textContent = 'Revisa los importes ingresados.'; line.classList.add('warn'); return; }
      if (Math.abs(sum - total) > 0.011) {
        line.textContent = 'La suma de importes es S/ ' + sum.toFixed(2) + '. Revisa el total o usa «Sumar importes».';
        line.classList.add('warn');
        return;
      }
      line.textContent = 'Suma de importes: S/ ' + sum.toFixed(2);
    }

    // The IGV at the server's rate, in cents as the server computes it; the
    // rate is asked for when the form opens, so it is known by now.
    function calcIgv() {
      var Kit = window.QuorvaneKit, base = Kit.readAmount(value(15), 'Importe'), c = control(pos().igv);
      if (!c || base.error || base.cents === undefined) return;
      Kit.taxFacts().then(function (f) {
        if (!f) { d.showFailure({ message: 'No se pudo leer la tasa del IGV del servidor' }); return; }
        c.value = Kit.centsPlain(Kit.igvCents(base.cents, f.igv_porcentaje));
        d.afterInput();
      });
    }
    function sumAmounts() {
      var c = control(pos().total), sum = amountSum();
      if (!c || !isFinite(sum)) return;
      c.value = sum.toFixed(2);
      d.afterInput();
    }
    return {
      applies: applies, required: required, applyConditions: applyConditions, num: num, amountSum: amountSum,
      renderBalance: renderBalance, calcIgv: calcIgv, sumAmounts: sumAmounts,
    };
  }

  // The values the form holds, whether they changed, and the errors shown beside the fields.
  function valuesPart(d) {
    var st = d.st, $ = d.$, form = d.form, control = d.control;

    function collect() {
      var out = {};
      st.schema.forEach(function (f) {
        var c = control(f.number);
        if (!c || c.closest('.sire-entry-field').hidden) return;
        out[String(f.number)] = String(c.value || '').trim();
      });
      return out;
    }
    function isDirty() { return st.open && JSON.stringify(collect()) !== st.baseline; }

    function clearErrors() {
      $('sireEntryError').hidden = true;
      $('sireEntryError').textContent = '';
      form.querySelectorAll('.sire-entry-field').forEach(function (b) {
        b.classList.remove('invalid');
        var c = b.querySelector('.input');
        if (c) c.removeAttribute('aria-invalid');
        var e = b.querySelector('.field-error');
        if (e) e.textContent = '';
      });
    }
    function showFailure(err) {
      var box = $('sireEntryError');
      box.textContent = (err && err.message) || 'No se pudo completar la operación';
      box.hidden = false;
      var first = null;
      ((err && err.issues) || []).forEach(function (issue) {
        var c = issue && issue.field ? control(issue.field) : null;
        if (!c) return;
        var b = c.closest('.sire-entry-field');
        b.classList.add('invalid');
        c.setAttribute('aria-invalid', 'true');
        $(c.id + 'Error').textContent = issue.message || '';
        var sec = c.closest('details');
        if (sec) sec.open = true;
        if (!first) first = c;
      });
      if (first) {
        var panel = first.closest('[data-panel]');
        d.goTo(+panel.dataset.panel);
        first.focus();
      }
      box.scrollIntoView({ block: 'nearest' });
    }

    function afterInput() {
      clearErrors();
      d.applyConditions();
    }
    return {
      collect: collect, isDirty: isDirty, clearErrors: clearErrors, showFailure: showFailure,
      afterInput: afterInput,
    };
  }

  // The three steps, the busy state, and the server's validation and addition of the voucher.
  function stepsPart(d) {
    var st = d.st, opts = d.opts, $ = d.$, dlg = d.dlg, form = d.form, pos = d.pos, control = d.control, fail = d.fail;

    function goTo(step) {
      st.step = step;
      form.querySelectorAll('[data-panel]').forEach(function (p) { p.hidden = +p.dataset.panel !== step; });
      form.querySelectorAll('.sire-entry-steps [data-step]').forEach(function (b) {
        b.classList.toggle('active', +b.dataset.step === step);
        b.classList.toggle('done', +b.dataset.step < step);
      });
      $('btnSireEntryBack').hidden = step === 0;
      setSubmitLabel();
    }
    function setSubmitLabel() {
      var b = $('btnSireEntrySubmit');
      if (st.busy) b.textContent = st.step === 2 ? 'Guardando…' : 'Validando…';
      else b.textContent = st.step === 2 ? 'Agregar al borrador' : 'Continuar';
    }

    function panelValid() {
      var panel = form.querySelector('[data-panel="' + st.step + '"]');
      var controls = panel.querySelectorAll('.input');
      for (var i = 0; i < controls.length; i++) {
        var c = controls[i];
        if (c.disabled || c.closest('[hidden]')) continue;
        if (!c.checkValidity()) {
          var sec = c.closest('details');
          if (sec) sec.open = true;
          c.reportValidity();
          return false;
        }
      }
      return true;
    }

    var lockedStates = [];
    function setBusy(on) {
      st.busy = on;
      var nodes = form.querySelectorAll('input, select, textarea, button, summary');
      if (on) {
        lockedStates = [];
        nodes.forEach(function (n) {
          if (n.id === 'btnSireEntrySubmit') return;
          lockedStates.push([n, n.tagName === 'SUMMARY' ? n.getAttribute('aria-disabled') : n.disabled]);
          if (n.tagName === 'SUMMARY') n.setAttribute('aria-disabled', 'true'); else n.disabled = true;
        });
        $('btnSireEntrySubmit').disabled = true;
      } else {
        lockedStates.forEach(function (pair) {
          var n = pair[0];
          if (n.tagName === 'SUMMARY') { if (pair[1] === null) n.removeAttribute('aria-disabled'); else n.setAttribute('aria-disabled', pair[1]); } else n.disabled = pair[1];
        });
        lockedStates = [];
        $('btnSireEntrySubmit').disabled = false;
      }
      dlg.classList.toggle('is-busy', on);
      setSubmitLabel();
    }

    function sameContext() {
      var now = opts.getContext(st.book);
      return !!(now && st.context && now.identity === st.context.identity && now.version === st.context.version &&
        now.contextVersion === st.context.contextVersion);
    }

    function send(action) {
      var changed = 'El borrador o la empresa cambió. Cierra y vuelve a abrir el formulario.';
      if (!sameContext()) return Promise.reject(fail(changed));
      var ctx = st.context;
      return Promise.resolve(opts.request('/api/sire/draft/voucher', {
        method: 'POST',
        body: { action: action, book: st.book, period: ctx.period, context_version: ctx.contextVersion, expected_version: ctx.version, fields: d.collect() },
      })).then(function (res) {
        return res.text().then(function (text) {
          var data;
          try { data = JSON.parse(text); } catch (e) { throw fail('El servidor no devolvió una respuesta válida'); }
          if (!data || typeof data !== 'object') throw fail('El servidor no devolvió una respuesta válida');
          if (!res.ok || data.success !== true) throw fail(data.error || 'No se pudo guardar el comprobante', data.issues);
          if (!sameContext()) throw fail(changed);
          return data;
        });
      });
    }

    function review() {
      var list = $('sireEntryReview');
      list.textContent = '';
      var values = d.collect();
      st.schema.forEach(function (f) {
        var v = values[String(f.number)];
        if (v === undefined || v === '') return;
        if (f.kind === 'amount' && Number(v) === 0) return;
        var shown = v;
        if (f.kind === 'select') {
          var o = (f.options || []).filter(function (x) { return x.value === v; })[0];
          if (o) shown = o.label;
        } else if (f.kind === 'date') {
          var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v);
          if (m) shown = m[3] + '/' + m[2] + '/' + m[1];
        }
        list.appendChild(window.QuorvaneKit.el('dt', { text: f.label }));
        list.appendChild(window.QuorvaneKit.el('dd', { text: shown }));
      });
    }

    function advance() {
      if (st.busy || !st.open) return;
      d.clearErrors();
      if (st.step < 2 && !panelValid()) return;
      if (st.step === 0) {
        goTo(1);
        var cur = control(pos().currency);
        if (cur) cur.focus();
        return;
      }
      var action = st.step === 1 ? 'validate' : 'add';
      setBusy(true);
      send(action).then(function (data) {
        setBusy(false);
        if (action === 'validate') { review(); goTo(2); return; }
        opts.commit(st.book, data);
        st.baseline = JSON.stringify(d.collect());
        d.hide();
        opts.success('Comprobante agregado', 'Guardado en el borrador de este periodo.');
      }).catch(function (err) {
        if (st.busy) setBusy(false);
        d.showFailure(err);
      });
    }
    return {
      goTo: goTo, setSubmitLabel: setSubmitLabel, panelValid: panelValid, setBusy: setBusy,
      sameContext: sameContext, send: send, review: review, advance: advance,
    };
  }

  // Opening the form for a book, and closing it without losing typed values unasked.
  function lifecyclePart(d) {
    var st = d.st, opts = d.opts, $ = d.$, dlg = d.dlg, control = d.control, fail = d.fail;

    function hide() {
      st.open = false;
      if (dlg.open) dlg.close();
    }
    function close() {
      if (!st.open) return Promise.resolve(true);
      if (st.busy) return Promise.resolve(false);
      if (!d.isDirty()) { hide(); return Promise.resolve(true); }
      return Promise.resolve(opts.confirm('Descartar comprobante', 'Los datos de este formulario todavía no se agregaron al borrador. ¿Deseas descartarlos?', 'Descartar'))
        .then(function (yes) {
          if (!yes) return false;
          hide();
          return true;
        });
    }

    var opening = false;
    function openFor(book) {
      if (st.busy || opening) return Promise.resolve(false);
      opening = true;
      return close().then(function (closed) {
        if (!closed) return false;
        return Promise.resolve(opts.flush(book)).then(function () {
          var ctx = opts.getContext(book);
          if (!ctx || !ctx.version) throw fail('Primero obtén la propuesta del periodo para crear su borrador.');
          var url = '/api/sire/draft/voucher?book=' + encodeURIComponent(book) + '&period=' + encodeURIComponent(ctx.period);
          return Promise.resolve(opts.request(url, { method: 'GET' })).then(function (res) {
            return res.text().then(function (text) {
              var data = null;
              try { data = JSON.parse(text); } catch (e) { data = null; }
              if (!res.ok || !data || data.success !== true) throw fail((data && data.error) || 'No se pudo abrir el formulario');
              var now = opts.getContext(book);
              if (!now || now.identity !== ctx.identity || data.context_version !== ctx.contextVersion || data.version !== ctx.version) {
                throw fail('El borrador cambió. Vuelve a abrir el formulario.');
              }
              show(book, ctx, Array.isArray(data.fields) ? data.fields : []);
              return true;
            });
          });
        });
      }).catch(function (err) {
        opts.error('Agregar comprobante', (err && err.message) || 'No se pudo abrir el formulario');
        return false;
      }).finally(function () { opening = false; });
    }

    function show(book, ctx, fields) {
      window.QuorvaneKit.taxFacts();
      st.book = book;
      st.context = ctx;
      st.schema = fields;
      $('sireEntryTitle').textContent = 'Agregar comprobante · ' + (book === 'RCE' ? 'Compras' : 'Ventas');
      var p = String(ctx.period || '');
      $('sireEntryContext').textContent = (ctx.companyName || '') + ' · ' + (ctx.ruc || '') + ' · ' + p.slice(4, 6) + '/' + p.slice(0, 4);
      $('sireEntryPartyTitle').textContent = book === 'RCE' ? 'Proveedor' : 'Cliente';
      d.renderFields();
      d.clearErrors();
      d.applyConditions();
      d.goTo(0);
      st.open = true;
      st.baseline = JSON.stringify(d.collect());
      if (!dlg.open) dlg.showModal();
      var first = control(7);
      if (first) first.focus();
    }
    return { hide: hide, close: close, openFor: openFor, show: show };
  }

  // The form's events; returns what the register screen calls.
  function wiringPart(d) {
    var st = d.st, $ = d.$, dlg = d.dlg, form = d.form;

    form.addEventListener('input', d.afterInput);
    form.addEventListener('change', d.afterInput);
    form.addEventListener('submit', function (e) { e.preventDefault(); d.advance(); });
    form.querySelectorAll('.sire-entry-steps [data-step]').forEach(function (b) {
      b.addEventListener('click', function () {
        if (st.busy) return;
        var n = +b.dataset.step;
        if (n <= st.step) { d.clearErrors(); d.goTo(n); } else d.advance();
      });
    });
    $('btnSireEntryBack').addEventListener('click', function () { if (!st.busy && st.step > 0) d.goTo(st.step - 1); });
    $('btnSireEntryCancel').addEventListener('click', function () { d.close(); });
    $('btnSireEntryClose').addEventListener('click', function () { d.close(); });
    $('btnSireEntryIgv').addEventListener('click', d.calcIgv);
    $('btnSireEntrySum').addEventListener('click', d.sumAmounts);
    $('btnSireEntryFree').addEventListener('click', d.addFreeField);
    // Escape goes through the same question as the close button.
    dlg.addEventListener('cancel', function (e) { e.preventDefault(); d.close(); });
    form.querySelectorAll('summary').forEach(function (s) {
      s.addEventListener('click', function (e) { if (st.busy) e.preventDefault(); });
    });
    ['RCE', 'RVIE'].forEach(function (book) {
      var b = $('btnAddSireVoucher' + (book === 'RCE' ? 'Rce' : 'Rvie'));
      if (b) b.addEventListener('click', function () { d.openFor(book); });
    });

    return {
      close: d.close,
      hasChanges: function () { return st.open && (st.busy || d.isDirty()); },
      isOpenFor: function (book) { return st.open && st.book === book; },
      open: d.openFor,
    };
  }

  // The dialog's shared state and basics, then its parts; each part adds its
  // functions to d, and calls the others' through d.
  function createSIREEntry(opts) {
    var $ = function (id) { return document.getElementById(id); };
    var st = { book: '', context: null, schema: [], step: 0, busy: false, baseline: '', freeShown: 0, open: false };
    var d = { $: $, opts: opts, st: st, dlg: $('modalSireEntry'), form: $('sireEntryForm') };
    d.pos = function () { return POS[st.book] || POS.RCE; };
    d.control = function (n) { return $('sireEntryField' + n); };
    d.value = function (n) { var c = d.control(n); return c ? String(c.value || '').trim() : ''; };
    d.typeCode = function () { return d.value(7); };
    d.fail = function (message, issues) { var e = new Error(message); e.issues = issues || []; return e; };
    var parts = [renderingPart, conditionsPart, valuesPart, stepsPart, lifecyclePart];
    parts.forEach(function (part) { Object.assign(d, part(d)); });
    return wiringPart(d);
  }

  window.createSIREEntry = createSIREEntry;
})();
