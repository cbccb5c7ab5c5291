/* Morvane management interface: theme switching, side menu and alerts. */
(function () {
  'use strict';

  var KEY = 'morvane-theme';
  var ICONS = { auto: 'fa fa-adjust', light: 'fa fa-sun-o', dark: 'fa fa-moon-o' };
  var TITLES = {
    auto: 'Theme: Auto (follows your system) \u2014 click for Light',
    light: 'Theme: Light \u2014 click for Dark',
    dark: 'Theme: Dark \u2014 click for Auto'
  };
  var NEXT = { auto: 'light', light: 'dark', dark: 'auto' };

  function stored() {
    try {
      var v = window.localStorage.getItem(KEY);
      return v === 'light' || v === 'dark' || v === 'auto' ? v : (v === null ? 'auto' : v);
    } catch (e) {
      return 'auto';
    }
  }

  function known(pref) {
    return pref === 'light' || pref === 'dark' ? pref : 'auto';
  }

  function darkQuery() {
    return window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  }

  function resolve(pref) {
    if (pref === 'light' || pref === 'dark') return pref;
    var q = darkQuery();
    return q && q.matches ? 'dark' : 'light';
  }

  function apply(pref) {
    document.documentElement.setAttribute('data-theme', resolve(known(pref)));
  }

  function updateToggle(pref) {
    pref = known(pref);
    var icon = document.getElementById('themeToggleIcon');
    if (icon) icon.className = ICONS[pref];
    var button = document.getElementById('themeToggle');
    if (button) button.title = TITLES[pref];
  }

  function cycleTheme() {
    var current = stored();
    var next = NEXT[current] || 'auto';
    apply(next);
    try {
      window.localStorage.setItem(KEY, next);
    } catch (e) {
      /* storage unavailable: the choice lasts for this page only */
    }
    updateToggle(next);
    return next;
  }

  window.cycleTheme = cycleTheme;
  window.toggleTheme = cycleTheme;

  var q = darkQuery();
  if (q) {
    var follow = function () {
      if (known(stored()) === 'auto') apply('auto');
    };
    if (q.addEventListener) q.addEventListener('change', follow);
    else if (q.addListener) q.addListener(follow);
  }

  document.addEventListener('DOMContentLoaded', function () {
    updateToggle(stored());
  });

  if (window.jQuery) {
    window.jQuery(function ($) {
      if ($.fn.metisMenu) $('#side-menu').metisMenu();
      window.setTimeout(function () {
        $('.alert-dismissible').fadeTo(500, 0).slideUp(500);
      }, 5000);
    });
  }
})();
