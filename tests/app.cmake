# App's tests link the App library and run the development server in process.
if(TARGET app_test)
  target_link_libraries(app_test PRIVATE vx_app vx_devserver)
endif()
if(TARGET progress_text_test)
  target_link_libraries(progress_text_test PRIVATE vx_app)
endif()
